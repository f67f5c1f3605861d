// End-to-end fixture: the built dorv binary run with a private HOME against an
// in-process development vault on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "support/process.h"
#include "vault_server.h"

namespace dorv::testing {

class DorvE2E : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `dorv args...` with `input` on standard input.
  ProcessResult dorv(const std::vector<std::string>& args, const std::string& input = "");

  std::string configFile() const { return home_ / ".config/dorv/config.json"; }
  bool configExists() const;
  Config readConfig() const;
  void writeConfig(const Config& config) const;

  // Registers `username` through `dorv register` (account password "pw-<name>",
  // master password "master-<name>") and returns the saved record.
  Config registerUser(const std::string& username);

  // Adds a record sealed with the keys of the saved account; returns its ID.
  std::string addRecord(const std::string& type, const std::string& title,
                        const std::string& payloadJson, const std::string& url = "",
                        const std::string& id = "");
  // A record sealed with the keys of the saved account, not yet added.
  devvault::StoredRecord sealedRecord(const std::string& type, const std::string& title,
                                      const std::string& payloadJson, const std::string& url = "",
                                      const std::string& id = "");
  // Adds a record exactly as given (for malformed or replayed records).
  std::string addRawRecord(devvault::StoredRecord record);

  std::vector<devvault::RequestRecord> requestsTo(const std::string& pathPrefix) const;

  TempDir home_;
  std::unique_ptr<devvault::VaultServer> vault_;
  std::map<std::string, std::string> env_;
};

}  // namespace dorv::testing
