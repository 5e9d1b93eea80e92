// An error text that holds every form of credential a proxy's or a
// controller's reply may echo, and the text as every place that keeps,
// sends or shows it must hold it.
#pragma once

#include <string_view>

namespace tavrune::testing {

// The secret in each form is "S3cret" ("S3c'ret" in the URL, "ops:S3cret" in
// base64 in the header); nothing of it may be left but the host.
inline constexpr std::string_view kSecretText =
    "proxy replied 407: Authorization: Basic b3BzOlMzY3JldA== password=S3cret secret=S3cret "
    "api_key: S3cret for 'http://ops:S3c'ret@proxy.corp:3128'; connect to "
    "http://proxy.corp:3128 failed; ask ops@corp.example";
inline constexpr std::string_view kSecretTextRedacted =
    "proxy replied 407: Authorization: Basic REDACTED password=REDACTED secret=REDACTED "
    "api_key: REDACTED for 'http://REDACTED@proxy.corp:3128'; connect to "
    "http://proxy.corp:3128 failed; ask ops@corp.example";

// A text and its redaction: the HTTP library's quote of a proxy address,
// and the text above.
struct SecretForm {
  std::string_view quoted, redacted;
};
inline constexpr SecretForm kSecretForms[] = {
    {"Unsupported proxy scheme for 'htp://ops:S3cret@proxy:3128'",
     "Unsupported proxy scheme for 'htp://REDACTED@proxy:3128'"},
    {kSecretText, kSecretTextRedacted},
};

}  // namespace tavrune::testing
