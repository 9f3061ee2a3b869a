// http_get.cpp: the README's HTTP example: one GET through QKHttpRequest, waited for with
// executeAndWait, the body printed. Usage: http_get HOST:PORT PATH
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/http_request/QKHttpRequest.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: http_get HOST:PORT PATH\n");
    return 2;
  }
  QKHttpRequest request(argv[1], "GET");
  request.setPath(argv[2]);
  QKRequestStatusCodes status;
  try {
    status = request.executeAndWait(10);  // runs this thread's run loop for at most 10 s
  } catch (const char *) {
    return 1;  // the request could not be made (its line is printed already)
  }
  if (status != QK_REQUEST_OK) {
    char *text = request.getStatusString();
    fprintf(stderr, "request failed: %d %s\n", static_cast<int>(status), text ? text : "");
    qkFree(text);
    return 1;
  }
  unsigned int length = 0;
  unsigned char *body = request.getResponse(&length);  // NULL for an empty body
  if (body) fwrite(body, 1, length, stdout);
  qkFree(body);
  return 0;
}
