/* The application's side of an update: check the signed update feed, download the new
 * image, write the install plan, start the updater so that it outlives the application,
 * and take the status it leaves at the next start.
 *
 * Every function returns TAMBLOR_OK (0) or one of the error codes below, and on failure
 * fills *error, when error is not NULL, with the code and a one-line message. No
 * function keeps state between calls; all may be called from any thread. */
#ifndef TAMBLOR_CLIENT_H
#define TAMBLOR_CLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAMBLOR_CLIENT_API __attribute__((visibility("default")))
#else
#define TAMBLOR_CLIENT_API
#endif

enum {
  TAMBLOR_OK = 0,
  /* A NULL pointer, or a path that is not absolute, given to a function. */
  TAMBLOR_ERROR_INVALID_ARGUMENT = 1,
  /* A plan member that the updater would refuse; the message names it. */
  TAMBLOR_ERROR_INVALID_PLAN = 2,
  /* A file or process operation failed; system_errno holds its errno. */
  TAMBLOR_ERROR_SYSTEM = 3,
  /* The status file is not a status. It has been cleared all the same. */
  TAMBLOR_ERROR_MALFORMED_STATUS = 4,
  TAMBLOR_ERROR_OUT_OF_MEMORY = 5,
  /* An option that this library does not know: the application was built with the
   * header of a newer one. */
  TAMBLOR_ERROR_UNSUPPORTED = 6,
  /* The web server could not be reached, answered with an error, or stopped sending. */
  TAMBLOR_ERROR_NETWORK = 7,
  /* The feed's signature does not verify against the updater's trust file, or the feed
   * is not one. */
  TAMBLOR_ERROR_BAD_FEED = 8,
  /* The server sent another image than the feed announced: more bytes, or another
   * SHA-256. What was received has been removed. */
  TAMBLOR_ERROR_BAD_DOWNLOAD = 9,
  /* The progress callback asked to stop. What was received is kept for a later try. */
  TAMBLOR_ERROR_CANCELLED = 10,
  /* Another call downloads the same update into the same folder right now. */
  TAMBLOR_ERROR_BUSY = 11
};

#define TAMBLOR_ERROR_MESSAGE_SIZE 1024

typedef struct tamblor_error {
  int code;
  int system_errno;                         /* 0 unless code is TAMBLOR_ERROR_SYSTEM */
  char message[TAMBLOR_ERROR_MESSAGE_SIZE]; /* UTF-8, NUL-terminated, one line */
} tamblor_error;

/* What the updater is to install, and where it reports. Every member is required and
 * UTF-8: the three paths absolute, expected_sha256 the image's SHA-256 as 64 hexadecimal
 * digits, the other texts not empty, as the update feed announced them. */
typedef struct tamblor_plan {
  const char* dmg_path;                   /* the downloaded disk image */
  const char* target_app_path;            /* the installed application bundle */
  const char* expected_bundle_identifier; /* CFBundleIdentifier of the update */
  const char* expected_team_identifier;   /* the signing team of the update */
  const char* expected_version;           /* CFBundleShortVersionString of the update */
  const char* expected_build;             /* CFBundleVersion of the update */
  const char* expected_sha256;            /* of the disk image */
  const char* status_path;                /* where the updater writes the status */
} tamblor_plan;

/* What the plan may add to the eight members, each optional. Set size to
 * sizeof(tamblor_plan_options) (TAMBLOR_PLAN_OPTIONS_INIT does) and leave every member
 * you do not use zero: a zero member is left out of the plan, and the updater does what
 * it did before that member existed. Members are only ever added at the end. The library
 * reads the first size bytes: what an older application left out is zero; members of a
 * newer header that an older library does not know give TAMBLOR_ERROR_UNSUPPORTED unless
 * they are zero.
 *
 * The written plan carries "formatVersion", the lowest version of the plan format that
 * holds what it asks for; an updater older than that refuses the plan rather than ignore
 * a member that changes what the plan means. */
typedef struct tamblor_plan_options {
  size_t size;
  /* "confirmationTimeout": after relaunching the application the updater keeps the
   * previous version for up to this many seconds (above 0, at most 600) and waits for
   * the new application to call tamblor_confirm_update. Without that call in time (the
   * application crashed, hung or exited first) it restores the previous version,
   * relaunches it and reports the update as failed. Zero: the relaunch alone counts.
   * A status folder in which other users may create names (writable by others, sticky
   * or not, or by a group that is not the user's own) is refused
   * (TAMBLOR_ERROR_INVALID_PLAN): anybody could take the confirmation's name there. */
  double confirmation_timeout;
  /* "parentExitTimeout": how long the updater waits for the application to quit, in
   * seconds (above 0, at most 604800, 7 days). Zero: 60 seconds. With a long one the
   * application may start the updater as soon as the update is downloaded and keep
   * running: the updater prepares everything meanwhile (see tamblor_update_prepared)
   * and swaps the new version in when the user quits. */
  double parent_exit_timeout;
  /* Non-zero: "relaunch": false, the user quit on purpose and the application is not
   * started again after the update (nor after a failure); confirmation_timeout must then
   * be zero. Zero: relaunched. */
  uint64_t without_relaunch;
  /* "deltaPath": the update is made from this delta (tamblor_check_for_update_with_delta,
   * downloaded with tamblor_download_update; absolute) and the installed application
   * instead of from the image; expected_sha256 is then the delta's and dmg_path is not
   * read (give the delta's path there too). NULL: from the image. Needs an updater that
   * reads plans of format version 3. */
  const char* delta_path;
} tamblor_plan_options;

/* tamblor_plan_options with its size set and every member zero (C, or C++20). */
#define TAMBLOR_PLAN_OPTIONS_INIT \
  { .size = sizeof(tamblor_plan_options) }

/* Checks the plan and its options (options may be NULL: none) and writes it at plan_path
 * (absolute; its folder must exist) with mode 0600, atomically: through a synced
 * temporary file in the same folder renamed over plan_path, then a sync of the folder.
 * A reader sees the previous file or the whole new one, never a part. An options->size
 * below that of the first tamblor_plan_options (size and confirmation_timeout) gives
 * TAMBLOR_ERROR_INVALID_ARGUMENT. */
TAMBLOR_CLIENT_API int tamblor_write_plan_with_options(const tamblor_plan* plan,
                                                       const tamblor_plan_options* options,
                                                       const char* plan_path, tamblor_error* error);

/* tamblor_write_plan_with_options without options. */
TAMBLOR_CLIENT_API int tamblor_write_plan(const tamblor_plan* plan, const char* plan_path,
                                          tamblor_error* error);

/* tamblor_write_plan_with_options with confirmation_timeout set; here a zero is refused
 * like any other value out of range. */
TAMBLOR_CLIENT_API int tamblor_write_plan_with_confirmation(const tamblor_plan* plan,
                                                            double confirmation_timeout,
                                                            const char* plan_path,
                                                            tamblor_error* error);

/* Confirms that the application, relaunched after an update whose plan asked for it,
 * started well. Call it once the application is ready, as the user it runs as, with the
 * plan's status_path (absolute): it writes "<status_path>.confirmed" atomically, owned by
 * this process's user. Harmless when no updater waits. */
TAMBLOR_CLIENT_API int tamblor_confirm_update(const char* status_path, tamblor_error* error);

/* Tells whether an updater started with a plan of this status_path (absolute) has
 * prepared its update, with every check up to the swap passed, and waits for this
 * application to quit: then *prepared is 1 (offer "Restart to update"), else 0. The
 * updater shows it with "<status_path>.prepared", a file of this process's user that it
 * holds while it runs; one left by an updater that was killed does not count. */
TAMBLOR_CLIENT_API int tamblor_update_prepared(const char* status_path, int* prepared,
                                               tamblor_error* error);

/* Starts the updater (updater_path, absolute) with "--plan plan_path --parent-pid" and
 * this process's id, so that it waits for this process to exit. The updater is not a
 * child of this process: it runs in a session of its own, with its standard streams on
 * /dev/null, "/" as working directory, default signal handling, this process's
 * environment and none of its descriptors, and lives on when this process exits.
 * Returns once the updater's executable has been started; *updater_pid (when not NULL)
 * receives its process id. */
TAMBLOR_CLIENT_API int tamblor_start_updater(const char* updater_path, const char* plan_path,
                                             pid_t* updater_pid, tamblor_error* error);

/* How the message of a status begins when the updater could not apply the update's delta
 * (damaged, or the installed application is not its base). Nothing was installed; check
 * again with tamblor_check_for_update, which offers the full image. */
#define TAMBLOR_DELTA_NOT_APPLIED "Tamblor update failed: The delta update could not be applied: "

typedef struct tamblor_status {
  int found;     /* 0: there was no status file, and the members below are empty */
  int succeeded; /* 1 when the update was installed */
  char* message; /* the updater's sentence about the outcome */
  char* version; /* the version the update was to install */
} tamblor_status;

/* Reads the last update's status from status_path (absolute) and clears it, so that it
 * is never shown twice: the file is first renamed away atomically, then read and
 * removed. A missing file gives TAMBLOR_OK with status->found = 0. A malformed file,
 * and one that another user owns or that its group or others may write to, gives
 * TAMBLOR_ERROR_MALFORMED_STATUS and is cleared too. On TAMBLOR_OK release the status
 * with tamblor_status_free. */
TAMBLOR_CLIENT_API int tamblor_take_status(const char* status_path, tamblor_status* status,
                                           tamblor_error* error);

/* Frees the texts of a status filled by tamblor_take_status and empties it. */
TAMBLOR_CLIENT_API void tamblor_status_free(tamblor_status* status);

/* How the update ended, for programs: one value per kind of failure and one for
 * success; the status file names it in its "outcome" member (tamblor-client(3) lists the
 * names). Values are only ever added. */
typedef enum tamblor_update_outcome {
  /* The status names none (an updater older than this library) or one newer than this
   * library: take it as a failure that message describes. */
  TAMBLOR_OUTCOME_UNKNOWN = 0,
  TAMBLOR_OUTCOME_UPDATED = 1,                 /* "updated" */
  TAMBLOR_OUTCOME_APP_STILL_RUNNING = 2,       /* "appStillRunning" */
  TAMBLOR_OUTCOME_CHECKSUM_MISMATCH = 3,       /* "checksumMismatch" */
  TAMBLOR_OUTCOME_INVALID_DISK_IMAGE = 4,      /* "invalidDiskImage" */
  TAMBLOR_OUTCOME_APPLICATION_NOT_FOUND = 5,   /* "applicationNotFound" */
  TAMBLOR_OUTCOME_SIGNATURE_REJECTED = 6,      /* "signatureRejected" */
  TAMBLOR_OUTCOME_IDENTITY_MISMATCH = 7,       /* "identityMismatch" */
  TAMBLOR_OUTCOME_INVALID_APPLICATION = 8,     /* "invalidApplication" */
  TAMBLOR_OUTCOME_INVALID_ARGUMENTS = 9,       /* "invalidArguments" */
  TAMBLOR_OUTCOME_ANOTHER_UPDATE_RUNNING = 10, /* "anotherUpdateRunning" */
  TAMBLOR_OUTCOME_INSTALLATION_FAILED = 11,    /* "installationFailed" */
  TAMBLOR_OUTCOME_RELAUNCH_FAILED = 12,        /* "relaunchFailed" */
  TAMBLOR_OUTCOME_START_NOT_CONFIRMED = 13,    /* "startNotConfirmed" */
  TAMBLOR_OUTCOME_QUIT_BEFORE_CONFIRMING = 14, /* "quitBeforeConfirming" */
  TAMBLOR_OUTCOME_ROLLBACK_FAILED = 15,        /* "rollbackFailed" */
  TAMBLOR_OUTCOME_OUT_OF_RESOURCES = 16,       /* "outOfResources" */
  TAMBLOR_OUTCOME_SYSTEM_FAILURE = 17,         /* "systemFailure" */
  TAMBLOR_OUTCOME_DELTA_NOT_APPLIED = 18       /* "deltaNotApplied" */
} tamblor_update_outcome;

/* tamblor_take_status, and the status's outcome in *outcome (TAMBLOR_OUTCOME_UNKNOWN when
 * there was no status file). tamblor_status keeps its size, so that applications built
 * against an older header keep working; this call is how the outcome is read. */
TAMBLOR_CLIENT_API int tamblor_take_status_with_outcome(const char* status_path,
                                                        tamblor_status* status,
                                                        tamblor_update_outcome* outcome,
                                                        tamblor_error* error);

/* Where an application's updates come from. Set size to sizeof(tamblor_update_source)
 * (TAMBLOR_UPDATE_SOURCE_INIT does) and leave what you do not use zero; members are only
 * ever added at the end. */
typedef struct tamblor_update_source {
  size_t size;
  /* The feed that tamblor-release --feed writes, at an http:// or https:// URL; its
   * signature is fetched from the same URL with ".sig" added to the path, and images
   * from paths relative to it. Required. */
  const char* feed_url;
  /* The updater that will install the update (absolute). Its installation's trust file
   * (share/tamblor/trusted-signers.pem beside its bin folder) holds the roots that the
   * feed's signature must chain to. Required. */
  const char* updater_path;
  /* The installed application bundle (absolute); NULL: the bundle that holds the running
   * executable (NAME.app/Contents/MacOS/...). */
  const char* app_path;
  /* PEM file of the certificate authorities trusted for HTTPS; NULL: the system's. */
  const char* ca_file;
  /* A build the user chose to skip: it and older builds are not offered. NULL: none. */
  const char* skipped_build;
  /* Seconds to wait for a connection or for the server's next bytes; 0: 30. */
  unsigned int timeout_seconds;
  /* Releases of this channel (1 to 64 of a-z, 0-9, "-", "_" and ".", as tamblor-release
   * --channel marks them) are offered besides those of no channel. NULL: only those. */
  const char* channel;
  /* The folder (absolute) where the check keeps what it remembers of the feed: the
   * newest serial taken and that feed's SHA-256, per feed URL and bundle identifier.
   * Made 0700 when missing; it must be this user's own and closed to other users' writes.
   * NULL: $XDG_STATE_HOME/tamblor, or ~/.local/state/tamblor. */
  const char* state_folder;
} tamblor_update_source;

#define TAMBLOR_UPDATE_SOURCE_INIT \
  { .size = sizeof(tamblor_update_source) }

/* The release an update check found. Texts are UTF-8 and NUL-terminated. */
typedef struct tamblor_update {
  int available;           /* 0: up to date, and the members below are empty */
  char* app_path;          /* the installed bundle the release updates */
  char* bundle_identifier; /* CFBundleIdentifier */
  char* team_identifier;   /* the signing team of the feed and of the release */
  char* version;           /* CFBundleShortVersionString */
  char* build;             /* CFBundleVersion */
  char* sha256;            /* of the image, 64 lowercase hexadecimal digits */
  char* image_url;         /* where the image is downloaded from */
  char* image_name;        /* the image's file name in the download folder:
                              "<bundle identifier>-<build>.dmg", never the feed's */
  unsigned long long size; /* of the image, in bytes */
  char* release_notes;     /* NULL when the feed has none */
} tamblor_update;

/* Fetches the feed and its signature (at most 4 MiB and 1 MiB), verifies the signature
 * against the updater's trust file (the signer's certificates valid now), and refuses
 * (TAMBLOR_ERROR_BAD_FEED) a feed without a serial and an expiry, one past its expiry,
 * and a replay: a serial below the newest this user's check of this application took
 * from the feed URL, or that serial with other bytes (see state_folder). A feed signed by
 * another team than the installed bundle's signature names offers nothing. The feed and
 * its signature kept in state_folder are asked for with If-None-Match and
 * If-Modified-Since, and a "not modified" answer reuses them, checked again as above. A
 * 429 or 503 answer's Retry-After (at most a day) holds every later check of the feed
 * until then (TAMBLOR_ERROR_NETWORK at once). Then it picks
 * the release to offer: of the releases of the installed bundle's CFBundleIdentifier, of
 * its signing team and of no channel or source->channel, the newest
 * build that is newer than the installed CFBundleVersion (builds are dot-separated
 * numbers, compared as numbers: "2.10" after "2.9"; nothing older is ever offered), newer
 * than skipped_build, whose minimum build the installed build reaches, and whose rollout
 * percentage includes this installation (a stable place from 0 to 99, from the
 * machine's id and the bundle's identifier and path). update->available is 0 when there
 * is none. On TAMBLOR_OK release the update with tamblor_update_free. */
TAMBLOR_CLIENT_API int tamblor_check_for_update(const tamblor_update_source* source,
                                                tamblor_update* update, tamblor_error* error);

/* Frees the texts of an update filled by tamblor_check_for_update and empties it. */
TAMBLOR_CLIENT_API void tamblor_update_free(tamblor_update* update);

/* A delta to the release from the installed build (tamblor-release --delta-from): only
 * what changed travels. Set size to sizeof(tamblor_delta) (TAMBLOR_DELTA_INIT does);
 * members are only ever added at the end. Texts are UTF-8 and NUL-terminated. */
typedef struct tamblor_delta {
  size_t size;
  int available;             /* 0: none fits; download the image. The members below empty */
  char* sha256;              /* of the delta, 64 lowercase hexadecimal digits */
  char* url;                 /* where the delta is downloaded from */
  char* name;                /* its file name in the download folder:
                                "<bundle identifier>-<build>-from-<installed build>.delta" */
  unsigned long long length; /* of the delta, in bytes */
} tamblor_delta;

#define TAMBLOR_DELTA_INIT \
  { .size = sizeof(tamblor_delta) }

/* tamblor_check_for_update, and besides the update the release's delta whose base is
 * exactly the installed application: its build, and its signed manifest's SHA-256. To
 * download it, hand tamblor_download_update an update whose sha256, image_url,
 * image_name and size are the delta's; the plan then names it in delta_path. After a
 * status that begins with TAMBLOR_DELTA_NOT_APPLIED, check with tamblor_check_for_update
 * instead: the full image. On TAMBLOR_OK release the delta with tamblor_delta_free. */
TAMBLOR_CLIENT_API int tamblor_check_for_update_with_delta(const tamblor_update_source* source,
                                                           tamblor_update* update,
                                                           tamblor_delta* delta,
                                                           tamblor_error* error);

/* Frees the texts of a delta filled by tamblor_check_for_update_with_delta and empties
 * it, keeping its size. */
TAMBLOR_CLIENT_API void tamblor_delta_free(tamblor_delta* delta);

/* Called as the image arrives with the bytes received so far (counting those of an
 * earlier, interrupted download) and the image's size. Returns 0 to go on; a non-zero
 * return stops the download with TAMBLOR_ERROR_CANCELLED. The C++ callback answers the
 * same (tamblor::ProgressAnswer: proceed is 0, stop non-zero). */
typedef int (*tamblor_progress_callback)(void* context, unsigned long long received,
                                         unsigned long long total);

/* Downloads the update's image into folder (absolute, existing), as
 * "<folder>/<image_name>": first into "<image_name>.part", which a later call resumes
 * with a range request after a dropped connection, an error or a cancellation. Never
 * accepts more bytes than the feed announced, and names the file only once its size and
 * SHA-256 are the feed's; an item already at that name is never replaced (it is taken
 * when it is a file of this user's with the same SHA-256, else the call fails). The
 * ".part" is locked while a call uses it: a second call for the same update and folder
 * gives TAMBLOR_ERROR_BUSY. A dropped connection is resumed a few times within the call;
 * a download that averages under 1 KiB/s over a minute ends. From an https:// URL only
 * https:// redirects are followed. progress may be NULL. */
TAMBLOR_CLIENT_API int tamblor_download_update(const tamblor_update_source* source,
                                               const tamblor_update* update, const char* folder,
                                               tamblor_progress_callback progress,
                                               void* progress_context, tamblor_error* error);

#ifdef __cplusplus
}
#endif

#endif
