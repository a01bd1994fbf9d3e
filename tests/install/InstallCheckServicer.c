/* A servicer built against the installed package only, in C: it makes a
 * servicer for a socket nobody listens on, adds a capability and frees it. */
#include <ostrel/ServicerC.h>
#include <stdio.h>

static void on_request(void* user, ostrel_request* request) {
  (void)user;
  ostrel_request_answer(request, 200, NULL, NULL, 0);
}

int main(void) {
  ostrel_servicer* servicer = ostrel_servicer_new("/nonexistent/ostrel-install-check.sock");
  if (servicer == NULL) return 1;
  if (ostrel_servicer_add_capability(servicer, "check/c", on_request, NULL, NULL) != 0) return 1;
  if (ostrel_servicer_add_capability(servicer, "", on_request, NULL, NULL) == 0) return 1;
  if (ostrel_servicer_start(servicer) != 0) return 1;
  ostrel_servicer_free(servicer);
  puts("servicer library: OK");
  return 0;
}
