// Cloud account records: the state of the person's Corvane Cloud account, the
// sign-in flow handed to the browser, and the params of the sign-in methods.
// No record carries a token: the session stays in the credential store.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// The answer of "cloud.status", "cloud.sign_out" and of a finished sign-in.
// Every key is written, unset ones as null.
struct CloudStatus {
  bool configured = false;
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
  std::optional<std::string> display_name;
  // "github", "google", "apple" or "email".
  std::optional<std::string> provider;
  // The sign-in methods the service offers, in the order github, google, apple, email.
  std::vector<std::string> providers;

  bool operator==(const CloudStatus&) const = default;
};
TARN_JSON_RECORD(CloudStatus, TARN_FIELD(configured), TARN_FIELD(signed_in), TARN_FIELD(email),
                 TARN_FIELD(avatar_url), TARN_FIELD(display_name), TARN_FIELD(provider),
                 TARN_FIELD(providers));

// A sign-in the person continues in a browser; `url` is empty when the link
// goes out by e-mail.
struct CloudOauthStart {
  std::string flow_id;
  std::string url;

  bool operator==(const CloudOauthStart&) const = default;
};
TARN_JSON_RECORD(CloudOauthStart, TARN_FIELD(flow_id), TARN_FIELD(url));

// The params of "cloud.oauth_start".
struct CloudOauthStartRequest {
  std::string provider;
  std::string redirect;
};
TARN_JSON_RECORD(CloudOauthStartRequest, TARN_FIELD(provider), TARN_FIELD(redirect));

// The params of "cloud.oauth_finish".
struct CloudOauthFinishRequest {
  std::string flow_id;
  std::string code;
};
TARN_JSON_RECORD(CloudOauthFinishRequest, TARN_FIELD(flow_id), TARN_FIELD(code));

// The params of "cloud.email_code", "cloud.email_link" and "cloud.email_verify":
// the link's way back and the e-mailed digits are used by one method each.
struct CloudEmailRequest {
  std::string email;
  std::optional<std::string> redirect;
  std::optional<std::string> code;
};
TARN_JSON_RECORD(CloudEmailRequest, TARN_FIELD(email), TARN_FIELD(redirect).optional(),
                 TARN_FIELD(code).optional());

}  // namespace tarn_domain::api
