// The router's JSON and media as the studio writes and reads them, and the
// catalog merge, as tables of cases.
#include "tarn-engine/src/studio/wire.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/studio/catalog.hpp"
#include "tarn-engine/src/util/base64.hpp"

namespace wire_test {
namespace {

namespace api = tarn_domain::api;
namespace wire = tarn_engine::studio::wire;
namespace catalog = tarn_engine::studio::catalog;
using nlohmann::json;

// Only the eight signature bytes are real PNG; "rest" is filler. A test that accepts this string
// as image/png therefore shows that the type is judged by the leading bytes and that nothing
// decodes the picture.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// Sets the id, kind, model and prompt by position and leaves duration, aspect, resolution and
// audio at their defaults, so a case adds just the option it is about.
api::StudioRequest image_request() {
  return {"0b7e4f6a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", api::StudioKind::image, "google/gemini-3-pro-image",
          "a fox"};
}

TEST(StudioWire, SniffKnowsFiveTypesByTheirLeadingBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  };
  // Lengths are given where a literal holds NUL bytes, since the string would otherwise end at the
  // first one. Seven bytes of the PNG signature are one short and give no type. "RIFF" alone
  // decides nothing: with "WEBP" at offset 8 it is an image, with "ftyp" at offset 4 it is mp4.
  // The split literal keeps the "f" of "ftyp" from being read as another hex digit of \x18.
  const std::vector<Case> cases = {
      {PNG, "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xff\xd8\xff", "image/jpeg"},
      {"ab", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFFftyp\0\0\0\0", 12), "video/mp4"},
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       "video/mp4"},
      {"\x1a\x45\xdf\xa3\x01", "video/webm"},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::sniff(c.bytes), c.type) << json(c.bytes).dump();
}

TEST(StudioWire, RemoteIdsAreShortSafeAsciiWords) {
  // 180 characters is the last length accepted; the list below starts with 181.
  EXPECT_TRUE(wire::remote_id(std::string(180, 'a')));
  EXPECT_TRUE(wire::remote_id("vid_A-9"));
  // The worker polls a video under "/videos/" plus its remote id, so a slash in the id would
  // change the path that is asked for. The "é" is two bytes outside ASCII and is refused even
  // though it is a letter.
  for (const std::string& bad : {std::string(181, 'a'), std::string(), std::string("../x"),
                                 std::string("a/b"), std::string("caf\xc3\xa9"), std::string("a b")})
    EXPECT_FALSE(wire::remote_id(bad)) << bad;
}

TEST(StudioWire, VideoStatusAndVideoId) {
  struct Case {
    json doc;
    // An empty status means the call must return its error, not that the video has no status.
    std::optional<wire::VideoStatus> status;
  };
  // Three provider words fold into Failed and four into InProgress. A word outside the list, a
  // status that is not a string, a missing key and a document that is not an object must all end
  // in the same error; none of them may throw or be taken for progress.
  const std::vector<Case> cases = {
      {{{"status", "completed"}}, wire::VideoStatus::Completed},
      {{{"status", "failed"}}, wire::VideoStatus::Failed},
      {{{"status", "expired"}}, wire::VideoStatus::Failed},
      {{{"status", "cancelled"}}, wire::VideoStatus::Failed},
      {{{"status", "queued"}}, wire::VideoStatus::InProgress},
      {{{"status", "pending"}}, wire::VideoStatus::InProgress},
      {{{"status", "processing"}}, wire::VideoStatus::InProgress},
      {{{"status", "in_progress"}}, wire::VideoStatus::InProgress},
      {{{"status", "done"}}, std::nullopt},
      {{{"status", 1}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = wire::video_status(c.doc);
    if (c.status) {
      // Comparing the result with a plain value is false when it holds an error, so no separate
      // check for success is needed here.
      EXPECT_EQ(got, *c.status) << c.doc.dump();
    } else {
      EXPECT_EQ(got.error(), "Video status was not recognized.") << c.doc.dump();
    }
  }
  EXPECT_EQ(wire::video_id({{"id", "v-1"}}), "v-1");
  // In turn: an id that remote_id refuses, an id of the wrong type, no id, and a document that is
  // not an object. One message covers the four.
  for (const json& bad : {json{{"id", "../x"}}, json{{"id", 7}}, json::object(), json("x")})
    EXPECT_EQ(wire::video_id(bad).error(), "Video ID could not be verified.") << bad.dump();
}

TEST(StudioWire, ImageResultDecodesOneCheckedImage) {
  // Begins with the bytes that the sniff table maps to video/webm. A known type that is not an
  // image must be refused just like unknown bytes.
  const std::string webm = "\x1a\x45\xdf\xa3 webm";
  struct Case {
    json answer;
    std::string error;  // empty: the PNG
  };
  // The brace depth matters: "data" is an array holding one object. A missing "data" and an empty
  // array share one message. The substr(1) case counts on the length: PNG is 12 bytes, so its
  // base64 is 16 characters without padding, and dropping one leaves 15, which is no whole number
  // of groups of four. The last two decode well and fail on their type instead.
  const std::vector<Case> cases = {
      {{{"data", {{{"b64_json", tarn_engine::util::encode_base64(PNG)}}}}}, ""},
      {{{"data", json::array()}}, "The image response was empty."},
      {json::object(), "The image response was empty."},
      {{{"data", {{{"url", "https://x"}}}}}, "Image data was missing."},
      {{{"data", {{{"b64_json", "not base64!"}}}}}, "Image data was not valid base64."},
      {{{"data", {{{"b64_json", tarn_engine::util::encode_base64(PNG).substr(1)}}}}},
       "Image data was not valid base64."},
      {{{"data", {{{"b64_json", tarn_engine::util::encode_base64(webm)}}}}}, "Unsupported image format."},
      {{{"data", {{{"b64_json", tarn_engine::util::encode_base64("<html>hi</html>")}}}}},
       "Unsupported image format."},
  };
  for (const auto& c : cases) {
    auto got = wire::image_result(c.answer);
    if (c.error.empty()) {
      // Asserted rather than expected, because the lines after it read through the result.
      ASSERT_TRUE(got) << got.error();
      // The answer names no media type, so this value can only come from the decoded bytes.
      EXPECT_EQ(got->media_type, "image/png");
      EXPECT_EQ(got->bytes, PNG);
    } else {
      EXPECT_EQ(got.error(), c.error) << c.answer.dump();
    }
  }
}

TEST(StudioWire, ImageBase64IsCappedAtItsLimit) {
  // 67,108,868 characters: 50,331,651 bytes decoded; one character more is refused unread.
  std::string bytes = PNG + std::string(50'331'651 - PNG.size(), 'x');
  // The byte count is divisible by three, 50,331,651 = 3 × 16,777,217, so the text is 4 ×
  // 16,777,217 characters and ends without padding.
  std::string text = tarn_engine::util::encode_base64(bytes);
  // Ties the byte count above to the constant. If the limit is changed, the test stops here
  // instead of checking a length that is no longer the border.
  ASSERT_EQ(text.size(), wire::MAX_IMAGE_BASE64);
  auto got = wire::image_result({{"data", {{{"b64_json", text}}}}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes.size(), bytes.size());
  // The extra "=" also breaks the base64, as the length is no longer a multiple of four. Getting
  // the size message and not the base64 one shows that the length is checked first.
  text.push_back('=');
  EXPECT_EQ(wire::image_result({{"data", {{{"b64_json", text}}}}}).error(), "Image exceeds the size limit.");
}

TEST(StudioWire, RequestBodyFollowsTheLiveEntry) {
  // Models are picked by their position in the curated list, and the id is asserted so that a
  // reordered list fails here and not in a puzzling case below. These are copies: curated entries
  // start out unavailable, and switching one on must not touch the shared list.
  api::StudioModel veo = catalog::curated()[11];
  ASSERT_EQ(veo.id, "google/veo-3.1");
  veo.available = true;
  api::StudioModel runway = catalog::curated()[14];
  ASSERT_EQ(runway.id, "runway/gen-4.5");
  runway.available = true;
  api::StudioModel gemini = catalog::curated()[1];
  gemini.available = true;
  auto video = [](std::string model) {
    return api::StudioRequest{"0b7e4f6a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", api::StudioKind::video,
                              std::move(model), "waves"};
  };
  struct Case {
    const char* what;
    api::StudioRequest request;
    api::StudioModel model;
    // Without a body the request must be refused.
    std::optional<json> body;
  };
  // Takes the request by value, so the change works on a copy and each case stays independent of
  // the others.
  auto with = [](api::StudioRequest r, auto change) {
    change(r);
    return r;
  };
  // Differs from veo in this one flag, so the flag alone explains the refusal.
  api::StudioModel offline = veo;
  offline.available = false;
  // The audio key depends on the model, not just on the request: a model with audio is sent
  // generate_audio even when it is false, a silent model gets no such key, and asking a silent
  // model for audio is refused. Options left unset are absent from the body, not null. Values are
  // checked against the entry's own lists, so veo takes 8 seconds but not 5. In the other-kind
  // case the ids agree and only the kind is wrong.
  const std::vector<Case> cases = {
      {"video, audio false, model with audio",
       with(video(veo.id),
            [](auto& r) {
              r.duration = 8;
              r.aspect = "16:9";
            }),
       veo,
       json{{"aspect_ratio", "16:9"},
            {"duration", 8},
            {"generate_audio", false},
            {"model", veo.id},
            {"prompt", "waves"}}},
      {"video, model without audio", video(runway.id), runway,
       json{{"model", runway.id}, {"prompt", "waves"}}},
      {"video asks audio of a silent model", with(video(runway.id), [](auto& r) { r.audio = true; }), runway,
       std::nullopt},
      {"duration the model lacks", with(video(veo.id), [](auto& r) { r.duration = 5; }), veo, std::nullopt},
      {"aspect the model lacks", with(video(veo.id), [](auto& r) { r.aspect = "1:1"; }), veo, std::nullopt},
      {"resolution", with(video(veo.id), [](auto& r) { r.resolution = "4K"; }), veo,
       json{{"generate_audio", false}, {"model", veo.id}, {"prompt", "waves"}, {"resolution", "4K"}}},
      {"model unavailable", video(veo.id), offline, std::nullopt},
      {"entry of the other kind", video(gemini.id), gemini, std::nullopt},
      {"image with a duration", with(image_request(), [](auto& r) { r.duration = 4; }), gemini, std::nullopt},
      {"image", with(image_request(), [](auto& r) { r.aspect = "1:1"; }), gemini,
       json{{"aspect_ratio", "1:1"}, {"model", gemini.id}, {"prompt", "a fox"}}},
  };
  for (const auto& c : cases) {
    auto got = wire::request_body(c.request, c.model);
    if (c.body) {
      ASSERT_TRUE(got) << c.what;
      // Whole objects are compared, so a key too many fails as surely as a wrong value; the order
      // of keys plays no part.
      EXPECT_EQ(*got, *c.body) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
}

TEST(StudioWire, RouteImageChoosesTheFirstEndpointThatServesTheRequest) {
  // The routing expected whenever a tagged endpoint is chosen. In the cases "p2" marks the
  // endpoint that should win, "p1" one that must be passed over and "p3" one that comes too late.
  const json routed = {{"allow_fallbacks", false}, {"only", {"p2"}}, {"require_parameters", true}};
  // A null tag leaves provider_tag out altogether, which is how an endpoint without a tag looks to
  // route_image.
  auto ep = [](json tag, json params) {
    json e = {{"supported_parameters", std::move(params)}};
    if (!tag.is_null()) e["provider_tag"] = std::move(tag);
    return e;
  };
  const json aspects = {{"aspect_ratio", {{"values", {"1:1", "16:9"}}}}};
  struct Case {
    const char* what;
    json doc;
    bool aspect;                   // the request asks for 16:9
    // Three outcomes share this field: an object is the routing to be written, a JSON null means
    // accepted with no "provider" in the body, and an empty optional means refused.
    std::optional<json> provider;  // null: no routing
  };
  // An endpoint is passed over when it demands a reference image, which these requests do not
  // carry, or when an aspect is asked for and it lists none. A min of 0 or 1.5 does not count as a
  // demand. A single endpoint without a tag is accepted because there is nothing to choose
  // between; with two, the body could not say which one is meant, so the request is refused.
  const std::vector<Case> cases = {
      {"top-level endpoints", {{"endpoints", {ep("p2", aspects)}}}, true, routed},
      {"endpoints under data", {{"data", {{"endpoints", {ep("p2", aspects)}}}}}, true, routed},
      {"reference images needed are skipped",
       {{"endpoints", {ep("p1", {{"input_references", {{"min", 1}}}}), ep("p2", json::object())}}},
       false,
       routed},
      {"min 0 and 1.5 are no need",
       {{"endpoints", {ep("p2", {{"input_references", {{"min", 0}}}}), ep("p3", json::object())}}},
       false,
       routed},
      {"min 1.5", {{"endpoints", {ep("p2", {{"input_references", {{"min", 1.5}}}})}}}, false, routed},
      {"aspect not offered is skipped",
       {{"endpoints", {ep("p1", json::object()), ep("p2", aspects)}}},
       true,
       routed},
      {"one endpoint without a tag", {{"endpoints", {ep(nullptr, json::object())}}}, false, json(nullptr)},
      {"two endpoints without tags",
       {{"endpoints", {ep(nullptr, json::object()), ep(nullptr, json::object())}}},
       false,
       std::nullopt},
      {"every endpoint skipped", {{"endpoints", {ep("p1", json::object())}}}, true, std::nullopt},
      {"empty", {{"endpoints", json::array()}}, false, std::nullopt},
      {"no endpoints", {{"data", json::object()}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = image_request();
    if (c.aspect) request.aspect = "16:9";
    // Built anew for each case, since route_image writes its "provider" into the body it is given.
    json body = {{"model", request.model}, {"prompt", request.prompt}};
    auto got = wire::route_image(c.doc, request, body);
    if (!c.provider) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      if (c.provider->is_null())
        EXPECT_FALSE(body.contains("provider")) << c.what;
      else
        EXPECT_EQ(body["provider"], *c.provider) << c.what;
    }
  }
}

TEST(StudioCatalog, CuratedHoldsTwentyModelsInOrder) {
  const auto& models = catalog::curated();
  ASSERT_EQ(models.size(), 20u);
  EXPECT_EQ(models.front().id, "openai/gpt-image-2.5-sunburst");
  EXPECT_EQ(models[9].id, "recraft/recraft-v4.1-pro");
  EXPECT_EQ(models[10].durations.front(), 4u);
  EXPECT_EQ(models[10].durations.back(), 30u);
  EXPECT_EQ(models.back().id, "alibaba/happyhorse-1.1");
  for (std::size_t i = 0; i < models.size(); ++i) {
    // The first ten entries are images and the rest videos. The tests here address models by
    // index, so a model inserted in the middle shifts their cases too.
    EXPECT_EQ(models[i].kind, i < 10 ? api::StudioKind::image : api::StudioKind::video) << models[i].id;
    EXPECT_FALSE(models[i].available);
  }
  for (const auto& m : catalog::offline("why")) EXPECT_EQ(m.unavailable_reason, "why");
}

TEST(StudioCatalog, MergeTakesWhatTheLiveListsOffer) {
  // An integer min of 1 marks a model as needing a reference, while 1.0, stored as a float, does
  // not: of these two neighbours one is refused and the other offered. The 5 among the aspects is
  // not a string and must be dropped.
  const json images = {
      {"data",
       {{{"id", "krea/krea-2-large"}, {"supported_parameters", {{"input_references", {{"min", 1}}}}}},
        {{"id", "x-ai/grok-imagine-image-2.0"},
         {"supported_parameters", {{"input_references", {{"min", 1.0}}}}}},
        {{"id", "google/gemini-3-pro-image"},
         {"supported_parameters", {{"aspect_ratio", {{"values", {"1:1", 5}}}}}}}}}};
  // Of the durations 4, "8", -1 and 6 just 4 and 6 survive, as the others are a string and a
  // negative number. An audio flag of "yes" is not true and counts as no audio.
  const json videos = {{"data",
                        {{{"id", "runway/gen-4.5"},
                          {"supported_durations", {4, "8", -1, 6}},
                          {"supported_aspect_ratios", {"16:9"}},
                          {"generate_audio", "yes"}},
                         {{"id", "google/veo-3.1"}, {"generate_audio", true}}}}};
  auto merged = catalog::merge_catalog(catalog::curated(), images, videos);
  ASSERT_EQ(merged.size(), 20u);
  struct Case {
    std::size_t index;
    bool available;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {0, false, std::string(catalog::NOT_OFFERED)},
      {1, true, std::nullopt},
      {7, false, std::string(catalog::NEEDS_REFERENCE)},
      {8, true, std::nullopt},
      {11, true, std::nullopt},
      {14, true, std::nullopt},
      {19, false, std::string(catalog::NOT_OFFERED)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merged[c.index].available, c.available) << merged[c.index].id;
    EXPECT_EQ(merged[c.index].unavailable_reason, c.reason) << merged[c.index].id;
  }
  // Merging keeps each model in its place, also those that the live lists leave out; the indices
  // above rely on it.
  for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].id, catalog::curated()[i].id);
  EXPECT_EQ(merged[1].aspects, (std::vector<std::string>{"1:1"}));
  // For an offered model the live entry replaces the curated lists, and a list it lacks becomes
  // empty instead of falling back.
  EXPECT_TRUE(merged[1].resolutions.empty());
  EXPECT_EQ(merged[14].durations, (std::vector<std::uint32_t>{4, 6}));
  EXPECT_EQ(merged[14].aspects, (std::vector<std::string>{"16:9"}));
  EXPECT_FALSE(merged[14].audio);
  EXPECT_TRUE(merged[11].audio);
  // The curated veo entry does have durations, since the request body test sends it 8 seconds.
  // They are gone here because the live entry names none.
  EXPECT_TRUE(merged[11].durations.empty());
  // An unoffered model keeps its curated lists.
  EXPECT_EQ(merged[0].aspects, catalog::curated()[0].aspects);
  // Documents without "data" offer nothing.
  for (const auto& m : catalog::merge_catalog(catalog::curated(), json::object(), json::array()))
    EXPECT_EQ(m.unavailable_reason, std::string(catalog::NOT_OFFERED));
}

}  // namespace
}  // namespace wire_test
