// A run's delivery contract: what the finished work must prove before it
// counts as delivered (a browser proof, gameplay, saved data surviving a
// reload, multitouch, or an evidence-backed report). Fixed by the engine from
// the request and the project, never by the model; flags are only ever set.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/agent/turns/tree.hpp"

namespace tarn_engine::agent::delivery {

struct Contract {
  std::uint32_t version = 1;
  std::string objective;
  bool browser = false;
  bool gameplay = false;
  bool persistence = false;
  bool multitouch = false;
  bool research = false;
  bool operator==(const Contract&) const = default;

  // `fresh_project`: the project folder holds nothing but dot entries.
  static Contract for_project(std::string_view objective, const std::optional<std::string>& workbench,
                              bool fresh_project, bool node);
  static Contract new_(std::string_view objective, const std::optional<std::string>& workbench);

  // The prompt's delivery guidance.
  std::string guidance_for(bool browser_due) const;
  // The browser flag, or a page at the top or one folder down (not in docs,
  // test or template folders).
  bool needs_browser(const tree::TaskTree& files) const;
  // The persistence flag, or a script that uses localStorage.
  bool needs_persistence(const tree::TaskTree& files) const;

  // Compact JSON with the seven keys in field order.
  std::string to_json() const;
  // The object (keys in any order, unknown ones skipped, none twice) or the
  // array of the seven values; none when the text is not a contract.
  static std::optional<Contract> from_json(std::string_view text);
};

}  // namespace tarn_engine::agent::delivery
