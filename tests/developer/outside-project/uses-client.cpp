// Uses the installed library through its C++ header: writes a plan, takes a status.
// Usage: uses-client FOLDER (absolute, empty)
#include <fstream>
#include <iostream>
#include <string>
#include <tamblor/client.hpp>

int main(int argc, char** argv) {
  // Exit code 2 marks wrong usage, kept apart from 1 for a failed check.
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  tamblor::Plan plan;
  plan.dmgPath = folder + "/Tamblor-2.0.dmg";
  plan.targetAppPath = folder + "/Tamblor.app";
  plan.expectedBundleIdentifier = "com.tamblor.app";
  plan.expectedTeamIdentifier = "TEAM123456";
  plan.expectedVersion = "2.0";
  plan.expectedBuild = "200";
  // Sixty-four hex characters form a well-formed checksum, so this first write must succeed.
  plan.expectedSHA256 = std::string(64, 'a');
  plan.statusPath = folder + "/status.json";
  tamblor::writePlan(plan, folder + "/plan.json");

  plan.expectedSHA256 = "not a checksum";
  // writePlan reports a bad plan by throwing tamblor::Error, so reaching the return means the
  // malformed checksum was accepted.
  try {
    tamblor::writePlan(plan, folder + "/plan.json");
    return 1;
  } catch (const tamblor::Error& error) {
    if (error.code() != TAMBLOR_ERROR_INVALID_PLAN) return 1;
  }

  // Before any status file exists, takeStatus must give back an empty result.
  if (tamblor::takeStatus(plan.statusPath)) return 1;
  // A status written by hand checks that takeStatus parses the succeeded flag and the message.
  std::ofstream(plan.statusPath) << R"({"succeeded":true,"message":"Updated.","version":"2.0"})";
  const auto status = tamblor::takeStatus(plan.statusPath);
  if (!status || !status->succeeded || status->message != "Updated.") return 1;
  std::cout << "uses-client: ok" << std::endl;
  return 0;
}
