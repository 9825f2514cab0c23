/*
 * Keeps a fixed, ordered list of image and video models and works out which of them can be
 * offered. The list is built once and shared read-only; callers get altered copies of it. One path
 * marks every entry unavailable with a single reason, the other checks entries against two JSON
 * listings, one for each kind, and takes options from the entries it finds. Malformed JSON members
 * are treated as absent, so a damaged listing yields unavailable models or empty option lists.
 */
#include "tarn-engine/src/studio/catalog.hpp"

#include <cstdint>
#include <utility>

#include "domain/json/access.hpp"
#include "tarn-engine/src/studio/wire.hpp"

namespace tarn_engine::studio::catalog {

namespace api = tarn_domain::api;
using api::StudioKind;
using nlohmann::json;

namespace {

using tarn_domain::json::find_member;
using wire::path;
using wire::positive_integer;

using Texts = std::vector<std::string>;
using Seconds = std::vector<std::uint32_t>;

// Both ends are included: every(4, 6) gives 4, 5, 6, and a first above last gives an empty list.
// `last` must stay below the largest 32-bit value, or the counter wraps and the loop does not end.
Seconds every(std::uint32_t first, std::uint32_t last) {
  Seconds out;
  for (std::uint32_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// Values are matched to StudioModel by position. Aspects and resolutions have the same type, so
// swapping them would still compile. An entry starts unavailable without a reason, and an image
// has no durations and no audio.
api::StudioModel image(std::string id, std::string name, Texts aspects, Texts resolutions) {
  return {std::move(id), std::move(name),    StudioKind::image,      false,
          std::nullopt,  std::move(aspects), std::move(resolutions), {},
          false};
}

// Differs from image() in that durations and audio come from the caller. It too starts unavailable
// until merge_catalog finds the entry in a listing.
api::StudioModel video(std::string id, std::string name, Texts aspects, Texts resolutions, Seconds durations,
                       bool audio) {
  return {std::move(id),      std::move(name),        StudioKind::video,    false, std::nullopt,
          std::move(aspects), std::move(resolutions), std::move(durations), audio};
}

// The order here is the order callers receive, since both offline() and merge_catalog() keep it.
// Each id must equal the listing's id character for character, or the model is reported as not
// offered. The options given here are what remains when no listing entry replaces them.
std::vector<api::StudioModel> build() {
  return {
      image("openai/gpt-image-2.5-sunburst", "GPT Image 2.5 Sunburst",
            {"1:1", "3:2", "2:3", "4:3", "3:4", "16:9", "9:16", "21:9", "auto"}, {}),
      image("google/gemini-3-pro-image", "Nano Banana Pro (Gemini 3 Pro Image)",
            {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"}, {"1K", "2K", "4K"}),
      image("google/gemini-3.1-flash-image", "Nano Banana 2 (Gemini 3.1 Flash Image)",
            {"1:1", "1:4", "1:8", "2:3", "3:2", "3:4", "4:1", "4:3", "4:5", "5:4", "8:1", "9:16", "16:9",
             "21:9"},
            {"512", "1K", "2K", "4K"}),
      image("bytedance-seed/seedream-5-0-pro", "Seedream 5.0 Pro",
            {"1:1", "1:2", "2:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "9:19.5",
             "19.5:9", "9:20", "20:9", "9:21", "21:9", "auto"},
            {"1K", "2K"}),
      image("black-forest-labs/flux.2-max", "FLUX.2 Max",
            {"1:1", "4:3", "3:4", "3:2", "2:3", "16:9", "9:16", "21:9", "auto"}, {}),
      image("qwen/qwen-image-3-pro", "Qwen Image 3 Pro",
            {"1:1", "1:2", "1:4", "2:1", "2:3", "3:2", "3:4", "4:1", "4:3", "4:5", "5:4", "9:16", "16:9"},
            {"1K", "2K"}),
      image("microsoft/mai-image-2.6", "MAI-Image-2.6",
            {"1:1", "4:3", "3:4", "16:9", "9:16", "3:2", "2:3", "auto"}, {}),
      image("krea/krea-2-large", "Krea 2 Large", {"1:1", "4:3", "3:2", "16:9", "4:5", "2:3", "9:16"}, {"1K"}),
      image("x-ai/grok-imagine-image-2.0", "Grok Imagine Image 2.0",
            {"1:1", "3:4", "4:3", "9:16", "16:9", "2:3", "3:2", "9:19.5", "19.5:9", "9:20", "20:9", "1:2",
             "2:1", "auto"},
            {"1K", "2K"}),
      image("recraft/recraft-v4.1-pro", "Recraft V4.1 Pro", {"1:1", "4:3", "3:4", "16:9", "9:16", "auto"},
            {}),
      video("bytedance/seedance-2.5", "Seedance 2.5", {"16:9", "4:3", "1:1", "3:4", "9:16", "21:9"},
            {"480p", "720p"}, every(4, 30), true),
      video("google/veo-3.1", "Veo 3.1", {"16:9", "9:16"}, {"720p", "1080p", "4K"}, {4, 6, 8}, true),
      video("kwaivgi/kling-v3.0-pro", "Kling 3.0 Pro", {"16:9", "9:16", "1:1"}, {"720p"}, every(3, 15), true),
      video("openai/sora-2-pro", "Sora 2 Pro", {"16:9", "9:16"}, {"720p", "1080p"}, {4, 8, 12, 16, 20}, true),
      video("runway/gen-4.5", "Runway Gen-4.5", {"16:9", "9:16"}, {"720p"}, every(2, 10), false),
      video("alibaba/wan-3.0-prime", "Wan 3.0 Prime", {"16:9", "4:3", "1:1", "3:4", "9:16"},
            {"480p", "720p", "1080p"}, every(2, 30), true),
      video("minimax/hailuo-3-max", "Hailuo 3 Max", {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"},
            {"768p", "480p"}, every(5, 15), false),
      video("black-forest-labs/flux-3-video", "FLUX.3 Video", {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"},
            {"720p", "1080p"}, every(5, 20), true),
      video("x-ai/grok-imagine-video-1.5", "Grok Imagine Video 1.5",
            {"16:9", "9:16", "1:1", "4:3", "3:4", "3:2", "2:3"}, {"480p", "720p", "1080p"}, every(1, 15),
            false),
      video("alibaba/happyhorse-1.1", "HappyHorse 1.1", {"16:9", "9:16", "1:1", "4:3", "3:4", "21:9", "9:21"},
            {"720p", "1080p"}, every(3, 15), false),
  };
}

// A null pointer or a non-array gives an empty list, so lookups can be passed in unchecked. Items
// of another type are skipped: ["1K", 2, "4K"] gives "1K" and "4K".
Texts strings(const json* list) {
  Texts out;
  if (!list || !list->is_array()) return out;
  for (const json& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Treats a missing or wrongly typed list as strings() does. An item that integer_as cannot convert
// is dropped rather than stored as 0.
Seconds seconds(const json* list) {
  Seconds out;
  if (!list || !list->is_array()) return out;
  for (const json& item : *list)
    if (auto n = tarn_domain::json::integer_as<std::uint32_t>(item)) out.push_back(*n);
  return out;
}

// Returns the first entry with this id, so a later duplicate is ignored. The pointer leads into
// `document` and is good only while that lives unchanged. Null covers both an unknown id and a
// document without a "data" array, which makes every model looked up in such a document count as
// not offered.
const json* entry(const json& document, const std::string& id) {
  const json* data = find_member(document, "data");
  if (!data || !data->is_array()) return nullptr;
  for (const json& e : *data) {
    const json* eid = find_member(e, "id");
    if (eid && eid->is_string() && eid->get_ref<const std::string&>() == id) return &e;
  }
  return nullptr;
}

}  // namespace

const std::vector<api::StudioModel>& curated() {
  // Built on the first call; the language guarantees that concurrent first calls still build it
  // once. The returned reference stays valid until program exit.
  static const std::vector<api::StudioModel> models = build();
  return models;
}

std::vector<api::StudioModel> offline(std::string_view reason) {
  // Plain `auto` makes a copy here; binding a reference would expose the shared list, which is
  // const. Aspects, resolutions and durations keep their built-in values.
  auto out = curated();
  for (auto& m : out) {
    m.available = false;
    m.unavailable_reason = std::string(reason);
  }
  return out;
}

// Returns one entry for each input model, in the same order. Listing entries that match no input
// model are ignored, so a new model appears only once it is added to the list passed in.
std::vector<api::StudioModel> merge_catalog(const std::vector<api::StudioModel>& models, const json& images,
                                            const json& videos) {
  std::vector<api::StudioModel> out;
  out.reserve(models.size());
  // Taken by value, so the edits below leave the caller's list alone.
  for (api::StudioModel m : models) {
    const json* found = entry(m.kind == StudioKind::image ? images : videos, m.id);
    m.available = found != nullptr;
    // The input may already carry a reason, for instance if it came from offline(); a model that
    // is found must not keep it.
    m.unavailable_reason.reset();
    if (!found) {
      // Only the availability changes here; the options stay as they came in.
      m.unavailable_reason = std::string(NOT_OFFERED);
    } else if (m.kind == StudioKind::video) {
      // The listing replaces the options instead of adding to them. If it lacks one of these
      // members, that list ends up empty and does not fall back to the built-in values.
      m.aspects = strings(find_member(*found, "supported_aspect_ratios"));
      m.resolutions = strings(find_member(*found, "supported_resolutions"));
      m.durations = seconds(find_member(*found, "supported_durations"));
      const json* audio = find_member(*found, "generate_audio");
      // Only a JSON true turns audio on. The type test must come before get<bool>(), which throws
      // on a value of another type, such as null.
      m.audio = audio && audio->is_boolean() && audio->get<bool>();
    } else {
      const json* params = find_member(*found, "supported_parameters");
      // Image options sit one level deeper, as in {"aspect_ratio": {"values": ["1:1"]}}. Without
      // "supported_parameters" both lists become empty, yet the model stays available.
      m.aspects = strings(params ? path(*params, {"aspect_ratio", "values"}) : nullptr);
      m.resolutions = strings(params ? path(*params, {"resolution", "values"}) : nullptr);
      // A minimum of 1 or more means the model cannot run without an input image, so it is
      // withdrawn although it was found. With a minimum of 0 it stays available. The options read
      // above are kept either way.
      if (params && positive_integer(path(*params, {"input_references", "min"}))) {
        m.available = false;
        m.unavailable_reason = std::string(NEEDS_REFERENCE);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tarn_engine::studio::catalog
