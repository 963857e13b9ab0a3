/*
 * A C host linked against the DLL's import library, the way most Windows
 * programs use it: the header's declarations must match what the DLL
 * exports, on 32-bit as well. Runs in a scratch folder and exits 0 when the
 * error log it writes holds the expected bytes.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "otrace.h"

static const char kExpected[] = "Error:code 7\r\n\r\nFunction trace:\r\nstep\r\nmain \"x\"\r\n";

static int CheckLog(const char *path) {
  char content[256];
  size_t size;
  FILE *file = fopen(path, "rb");
  if (file == NULL) {
    fprintf(stderr, "no error log %s\n", path);
    return 0;
  }
  size = fread(content, 1, sizeof content, file);
  fclose(file);
  if (size != sizeof kExpected - 1 || memcmp(content, kExpected, size) != 0) {
    fprintf(stderr, "unexpected error log content (%u bytes)\n", (unsigned)size);
    return 0;
  }
  return 1;
}

int main(void) {
  char folder[MAX_PATH];
  char previous[MAX_PATH];
  int ok;
  double start;
  DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder - 40) return 2;
  sprintf(folder + length, "otrace-linked-%lu", (unsigned long)GetCurrentProcessId());
  if (!GetCurrentDirectoryA(sizeof previous, previous)) return 2;
  if (!CreateDirectoryA(folder, NULL) || !SetCurrentDirectoryA(folder)) return 2;

  OLogFunctionTrace("main ", "\"x\"");
  start = OStartFunctionTimer();
  OLogFunctionTraceMaxTime("step", start, 1e9);
  OErrr("code %d", 7);
  ok = CheckLog("errorlogs\\errorlog00001.txt");
  OClearErrorLog();
  if (GetFileAttributesA("errorlogs\\errorlog00001.txt") != INVALID_FILE_ATTRIBUTES) {
    fprintf(stderr, "OClearErrorLog left the log\n");
    ok = 0;
  }

  RemoveDirectoryA("errorlogs");
  SetCurrentDirectoryA(previous);
  RemoveDirectoryA(folder);
  if (ok) puts("linked host: ok");
  return ok ? 0 : 1;
}
