// The JSON forms of the preference, workspace and backup records: what they
// accept, their defaults, their refusals and the order they are written in.
#include <gtest/gtest.h>

#include "domain/api/preferences.hpp"
#include "domain/api/storage.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-desktop-core/src/params.hpp"

namespace records_test {
namespace {

using namespace tarn_domain::api;
using nlohmann::json;
namespace dj = tarn_domain::json;

// Gives the error message of a refused text, or "<read>" when the text was accepted, so that an
// unexpected success shows up as a plain string mismatch.
template <class T>
std::string refusal_text(std::string_view text) {
  auto r = dj::from_text<T>(text);
  return r ? "<read>" : r.error().message;
}
// The same for a JSON value that is already parsed, which skips the text parser and tests the
// conversion alone.
template <class T>
std::string refusal_value(const json& v) {
  auto r = dj::from_value<T>(v);
  return r ? "<read>" : r.error().message;
}

TEST(PreferenceRecords, StoredTextDefaultsAndRefusals) {
  // Only theme is required. The other three fields fall back to their defaults when absent.
  auto only_theme = dj::from_text<Preferences>(R"({"theme":"dark"})");
  ASSERT_TRUE(only_theme);
  EXPECT_EQ(only_theme->theme, Theme::dark);
  EXPECT_EQ(only_theme->experience, ExperiencePreferences{});
  EXPECT_EQ(only_theme->sandbox, SandboxBackend::docker);
  EXPECT_EQ(only_theme->models, ModelAccess::plan);

  // A record may also come as an array, read by position: experience first, then theme. The two
  // missing trailing elements, sandbox and models, take their defaults.
  auto array = dj::from_value<Preferences>(json::array(
      {json{{"desktop_notifications", true}, {"sound_alerts", false}, {"send_behavior", "queue"}}, "dark"}));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->experience.desktop_notifications);
  EXPECT_EQ(array->experience.send_behavior, SendBehavior::queue);

  EXPECT_EQ(refusal_text<Preferences>(R"({"sandbox":"docker"})"), "missing field `theme`");
  // The reported length is the position of the first element that cannot be left out. In an empty
  // array experience at 0 gets its default, but theme at 1 has none, hence "invalid length 1".
  EXPECT_EQ(refusal_value<Preferences>(json::array()),
            "invalid length 1, expected struct Preferences with 4 elements");
  // The 15 characters compared are exactly the text up to and including the opening backquote, so
  // the rest of the message is not pinned here.
  EXPECT_EQ(refusal_text<Preferences>(R"({"theme":"dark","font":1})").substr(0, 15), "unknown field `");
  // Variant names are case-sensitive. Three choices are listed after "expected one of", while two,
  // as for models below, are joined by "or".
  EXPECT_EQ(refusal_value<PreferencesPatch>(json{{"theme", "Dark"}}),
            "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
  EXPECT_EQ(refusal_value<PreferencesPatch>(json{{"models", "Plan"}}),
            "unknown variant `Plan`, expected `plan` or `own_key`");
  // Inside a patch, experience is replaced as a whole: a group with one field missing is refused,
  // not merged with the stored one.
  EXPECT_EQ(refusal_value<PreferencesPatch>(
                json{{"experience", {{"desktop_notifications", true}, {"send_behavior", "steer"}}}}),
            "missing field `sound_alerts`");
  EXPECT_EQ(refusal_value<PreferencesPatch>(json{{"font", 1}}),
            "unknown field `font`, expected one of `experience`, `theme`, `sandbox`, `models`");
}

TEST(PreferenceRecords, PatchAndUpdateRequest) {
  auto empty = dj::from_value<PreferencesPatch>(json::object());
  ASSERT_TRUE(empty);
  // An empty patch is valid and leaves all four fields unset, which keeps "not mentioned" apart
  // from a default value.
  EXPECT_FALSE(empty->theme || empty->experience || empty->sandbox || empty->models);
  // An explicit null in a patch counts as absent, so it cannot be used to clear a setting.
  auto null_theme = dj::from_value<PreferencesPatch>(json{{"theme", nullptr}});
  ASSERT_TRUE(null_theme);
  EXPECT_FALSE(null_theme->theme);

  auto request = dj::from_value<PreferencesUpdateRequest>(
      json{{"client_command_id", "c1"}, {"expected_version", "3"}, {"patch", json::object()}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->expected_version, "3");
  // expected_version may be null, which reads as no version. A number is refused below even though
  // it has the same digits, because versions travel as strings.
  auto no_version = dj::from_value<PreferencesUpdateRequest>(
      json{{"client_command_id", "c1"}, {"expected_version", nullptr}, {"patch", json::object()}});
  ASSERT_TRUE(no_version);
  EXPECT_FALSE(no_version->expected_version);
  EXPECT_EQ(refusal_value<PreferencesUpdateRequest>(
                json{{"client_command_id", "c1"}, {"expected_version", 3}, {"patch", json::object()}}),
            "invalid type: integer `3`, expected a string");
}

TEST(PreferenceRecords, WrittenForms) {
  Preferences p;
  // to_text writes the fields in the record's own order, so experience comes first and
  // sound_alerts precedes send_behavior.
  EXPECT_EQ(dj::to_text(p),
            R"({"experience":{"desktop_notifications":false,"sound_alerts":false,"send_behavior":"steer"},)"
            R"("theme":"system","sandbox":"docker","models":"plan"})");
  // Going through a JSON value changes the order: nlohmann::json keeps object keys sorted, so
  // models now comes before sandbox and theme. Both forms are pinned because their bytes differ.
  const json state = tarn_desktop_core::to_value(PreferencesState{p, "0"});
  EXPECT_EQ(
      state.dump(),
      R"({"preferences":{"experience":{"desktop_notifications":false,"send_behavior":"steer","sound_alerts":false},)"
      R"("models":"plan","sandbox":"docker","theme":"system"},"version":"0"})");
  // Key order has no effect on reading, so the sorted form gives back an equal record.
  auto back = dj::from_value<PreferencesState>(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->preferences, p);
}

TEST(WorkspaceRecords, RequestsAndWrittenForms) {
  // The empty path is a present value, so the complaint is about workspace_id alone.
  EXPECT_EQ(refusal_value<ListDirRequest>(json{{"path", ""}}), "missing field `workspace_id`");
  EXPECT_EQ(refusal_value<ListDirRequest>(json{{"workspace_id", "w"}}), "missing field `path`");
  EXPECT_EQ(refusal_value<WorkspaceOpenRequest>(json{{"root_path", "/x"}, {"name", "n"}}),
            "unknown field `name`, expected `root_path`");
  // For a required string null is a wrong type, not a missing field, unlike the optional fields of
  // a patch.
  EXPECT_EQ(refusal_value<WorkspaceRef>(json{{"workspace_id", nullptr}}),
            "invalid type: null, expected a string");
  EXPECT_EQ(refusal_value<StorageBackupRequest>(json::object()), "missing field `dest_dir`");
  EXPECT_EQ(refusal_value<StorageBackupRequest>(json{{"dest_dir", "/b"}, {"x", 1}}),
            "unknown field `x`, expected `dest_dir`");
  // StorageBackupRequest has one field, so its array form takes one element and the second is
  // refused.
  EXPECT_EQ(refusal_value<StorageBackupRequest>(json::array({"/a", "/b"})),
            "invalid length 2, expected fewer elements in array");

  // The entry's size is a string in the JSON, while truncated stays a plain boolean.
  ListDirResponse listing{{DirEntry{"a", "src/a", EntryKind::file, "12"}}, false};
  EXPECT_EQ(dj::to_text(listing),
            R"({"entries":[{"name":"a","path":"src/a","kind":"file","size":"12"}],"truncated":false})");
  // blob_count is written as a number but database_bytes as a string. The keys are sorted because
  // this goes through to_value.
  EXPECT_EQ(tarn_desktop_core::to_value(StorageBackupResponse{"/b", 2, "4096"}).dump(),
            R"({"blob_count":2,"database_bytes":"4096","dest_dir":"/b"})");
  EXPECT_EQ(tarn_desktop_core::to_value(WorkspaceListResponse{{WorkspaceInfo{"ws_1", "p", "/p"}}}).dump(),
            R"({"workspaces":[{"name":"p","root_path":"/p","workspace_id":"ws_1"}]})");
}

}  // namespace
}  // namespace records_test
