// MessageBoxA and OutputDebugStringA: a server has no desktop, so both write one line on
// standard error (line breaks inside the text become blanks) and never wait for anybody.
#include <stdio.h>

#include <string>

#include "kernel_internal.h"

namespace {

std::string OneLine(const char* text) {
  std::string line(text ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

void WriteLine(const std::string& line) {
  std::string out = line + "\n";
  fwrite(out.data(), 1, out.size(), stderr);  // one write, so lines of threads do not mix
  fflush(stderr);
}

}  // namespace

WINBASEAPI int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  try {
    std::string caption = lpCaption ? lpCaption : "Error";  // Windows' default caption
    WriteLine(OneLine(caption.c_str()) + ": " + OneLine(lpText));
  } catch (...) {
  }
  // Nobody can press a button: the answer is the box's default button.
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},                  // MB_OK
      {IDOK, IDCANCEL, IDCANCEL},          // MB_OKCANCEL
      {IDABORT, IDRETRY, IDIGNORE},        // MB_ABORTRETRYIGNORE
      {IDYES, IDNO, IDCANCEL},             // MB_YESNOCANCEL
      {IDYES, IDNO, IDNO},                 // MB_YESNO
      {IDRETRY, IDCANCEL, IDCANCEL},       // MB_RETRYCANCEL
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE},  // MB_CANCELTRYCONTINUE
  };
  UINT set = uType & 0x0Fu;
  UINT def = (uType >> 8) & 0x0Fu;
  if (set > 6) set = 0;
  if (def > 2) def = 0;
  return kButtons[set][def];
}

WINBASEAPI void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  try {
    WriteLine(OneLine(lpOutputString));
  } catch (...) {
  }
}
