// libFuzzer target for the JSON reader: any input either fails with a
// message or reads, and whatever reads is written back to text that reads to
// the same value and writes to the same text again.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "domain/protocol/envelope.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace tj = tarn_domain::json;

  auto value = tj::read_value(text);
  if (value) {
    const std::string written = tj::write_value(*value);
    auto again = tj::read_value(written);
    check(bool(again));
    check(*again == *value);
    check(tj::write_value(*again) == written);
    check(tj::canonical_text(*again) == written);
  } else {
    check(!value.error().message.empty() && value.error().line > 0);
  }

  auto envelope = tarn_domain::protocol::read_envelope(text);
  if (envelope) {
    const std::string written = tarn_domain::protocol::write_envelope(*envelope);
    auto again = tarn_domain::protocol::read_envelope(written);
    check(bool(again));
    check(tarn_domain::protocol::write_envelope(*again) == written);
  } else {
    check(envelope.error().find(" at line ") != std::string::npos);
  }
  return 0;
}
