/* pam_klvtest: a PAM module for the tests only. It checks a log-in against
 * the file named by its argument "file=PATH", one "name:password[:mark]"
 * line per account, the name matched regardless of case (PAM_USER then
 * becomes the file's spelling, as a directory service may answer). The
 * marks: "hang" (authentication never answers), "expired" (the account
 * check refuses). An unknown name is PAM_USER_UNKNOWN. */
#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

enum { kLine = 512 };

/* Finds name in the file; fills password and mark (empty when none). */
static int lookUp(int argc, const char** argv, const char* name, char* spelling, char* password, char* mark) {
  const char* path = NULL;
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], "file=", 5) == 0) path = argv[i] + 5;
  if (!path) return PAM_SERVICE_ERR;
  FILE* file = fopen(path, "re");
  if (!file) return PAM_AUTHINFO_UNAVAIL;
  char line[kLine];
  int found = PAM_USER_UNKNOWN;
  while (found != PAM_SUCCESS && fgets(line, sizeof line, file)) {
    line[strcspn(line, "\n")] = '\0';
    char* first = strchr(line, ':');
    if (!first) continue;
    *first = '\0';
    char* second = strchr(first + 1, ':');
    if (second) *second = '\0';
    if (strcasecmp(line, name) != 0) continue;
    snprintf(spelling, kLine, "%s", line);
    snprintf(password, kLine, "%s", first + 1);
    snprintf(mark, kLine, "%s", second ? second + 1 : "");
    found = PAM_SUCCESS;
  }
  fclose(file);
  return found;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  const char* name = NULL;
  if (pam_get_user(pamh, &name, NULL) != PAM_SUCCESS || !name) return PAM_USER_UNKNOWN;
  char spelling[kLine], password[kLine], mark[kLine];
  int found = lookUp(argc, argv, name, spelling, password, mark);
  if (found != PAM_SUCCESS) return found;
  const char* given = NULL;
  if (pam_get_authtok(pamh, PAM_AUTHTOK, &given, NULL) != PAM_SUCCESS || !given) return PAM_AUTH_ERR;
  if (strcmp(mark, "hang") == 0)
    for (;;) pause();
  if (strcmp(given, password) != 0) return PAM_AUTH_ERR;
  pam_set_item(pamh, PAM_USER, spelling);
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh, (void)flags, (void)argc, (void)argv;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  const char* name = NULL;
  if (pam_get_user(pamh, &name, NULL) != PAM_SUCCESS || !name) return PAM_USER_UNKNOWN;
  char spelling[kLine], password[kLine], mark[kLine];
  int found = lookUp(argc, argv, name, spelling, password, mark);
  if (found != PAM_SUCCESS) return found;
  return strcmp(mark, "expired") == 0 ? PAM_ACCT_EXPIRED : PAM_SUCCESS;
}
