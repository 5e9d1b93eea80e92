/*
 * Checks that WriteStatus redacts every error text the status record carries, both in the record
 * read back and in the raw file.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/fspath.h"
#include "model/json_helpers.h"
#include "support/secret_texts.h"
#include "support/temp_dir.h"

namespace tavrune::agent {
namespace {

// Every error text of the status file is redacted with every rule: the
// credentials a proxy's or controller's reply echoes are kept nowhere.
TEST(StatusFileTest, EveryErrorTextIsRedacted) {
  testing::TempDir dir;
  const std::string secret(testing::kSecretText);
  const std::string want(testing::kSecretTextRedacted);
  model::Status st;
  st.last_heartbeat_error = secret;
  st.last_upload_error = secret;
  st.last_config_error = secret;
  st.collector_errors = {{"services", secret}};
  // Optional parts are engaged first, so that their error texts exist to be written and redacted.
  st.apm = model::APMStatus{};
  st.apm->message = secret;
  st.local_apm = model::AgentAPMHeartbeat{};
  st.local_apm->last_error = secret;
  st.update = model::UpdateStatus{};
  st.update->error = secret;
  const std::string path = dir.Join("status.json");
  ASSERT_TRUE(WriteStatus(path, st).ok());
  // The file is read back directly rather than through ReadStatusFile, so the checks see exactly
  // the bytes written.
  const std::string text = testing::ReadFile(PathFromUtf8(path));
  Result<model::Status> kept = model::Decode<model::Status>(text);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->last_heartbeat_error, want);
  EXPECT_EQ(kept->last_upload_error, want);
  EXPECT_EQ(kept->last_config_error, want);
  EXPECT_EQ(kept->collector_errors.at("services"), want);
  EXPECT_EQ(kept->apm->message, want);
  EXPECT_EQ(kept->local_apm->last_error, want);
  EXPECT_EQ(kept->update->error, want);
  // The raw text is searched too, so no piece of the secret may survive anywhere in the file, even
  // outside the fields read back.
  EXPECT_EQ(text.find("S3c"), std::string::npos) << text;
  EXPECT_EQ(text.find("b3BzOlMzY3JldA"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrune::agent
