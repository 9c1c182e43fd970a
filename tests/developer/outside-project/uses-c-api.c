/* Uses the installed library from C, built with pkg-config's flags.
 * Usage: uses-c-api FOLDER (absolute) */
#include <stdio.h>
#include <string.h>
#include <tamblor/client.h>

int main(int argc, char** argv) {
  char plan_path[4096];
  /* The fields are positional, and the NULL seventh one is expected_sha256, so the first write
     below must fail and name that field. */
  tamblor_plan plan = {
      "/d/Tamblor-2.0.dmg", "/A/Tamblor.app", "com.tamblor.app", "TEAM123456", "2.0", "200", NULL,
      "/s/status.json"};
  tamblor_plan_options options = TAMBLOR_PLAN_OPTIONS_INIT;
  tamblor_error error;
  tamblor_status status;
  tamblor_update_source source = TAMBLOR_UPDATE_SOURCE_INIT;
  tamblor_update update;
  /* Exit code 2 marks wrong usage, kept apart from 1, which marks a failed check. */
  if (argc != 2) return 2;
  snprintf(plan_path, sizeof plan_path, "%s/plan.json", argv[1]);

  if (tamblor_write_plan(&plan, plan_path, &error) != TAMBLOR_ERROR_INVALID_PLAN) return 1;
  if (strstr(error.message, "expectedSHA256") == NULL) return 1;
  /* A checksum of 64 hex digits makes the plan valid, so the same write now has to succeed. */
  plan.expected_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  if (tamblor_write_plan(&plan, plan_path, &error) != TAMBLOR_OK) {
    fprintf(stderr, "%s\n", error.message);
    return 1;
  }
  /* The same plan written through the options call checks that a set confirmation timeout is
     accepted. */
  options.confirmation_timeout = 30;
  if (tamblor_write_plan_with_options(&plan, &options, plan_path, &error) != TAMBLOR_OK) {
    fprintf(stderr, "%s\n", error.message);
    return 1;
  }
  /* A status file that does not exist is not an error: the call returns OK with found cleared, and
     the status is still freed afterwards. */
  if (tamblor_take_status("/nonexistent/status.json", &status, &error) != TAMBLOR_OK) return 1;
  if (status.found) return 1;
  tamblor_status_free(&status);
  source.feed_url = "ftp://example.com/feed.json";
  source.updater_path = "/usr/bin/TamblorUpdater";
  if (tamblor_check_for_update(&source, &update, &error) != TAMBLOR_ERROR_INVALID_ARGUMENT)
    return 1;
  if (strstr(error.message, "is not an http:// or https:// URL") == NULL) return 1;
  tamblor_update_free(&update);
  printf("uses-c-api: ok\n");
  return 0;
}
