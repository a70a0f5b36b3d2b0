// A DLL that must never be loaded: it stands in for a file of the thumbnail
// library's name planted where a library search would look (the current
// folder, a folder on PATH, beside the program). When it is loaded, its
// DllMain writes "<its own path>.loaded", so a test sees whether, and from
// which copy, it was. It exports no entry point of the thumbnail library.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[32768];
  const wchar_t suffix[] = L".loaded";
  const DWORD room = sizeof marker / sizeof marker[0] - sizeof suffix / sizeof suffix[0];
  const DWORD n = GetModuleFileNameW(self, marker, room);
  if (n == 0 || n >= room) return TRUE;
  for (DWORD i = 0; i < sizeof suffix / sizeof suffix[0]; ++i) marker[n + i] = suffix[i];
  HANDLE h = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return TRUE;
}
