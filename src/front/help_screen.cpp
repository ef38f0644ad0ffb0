#include "voke/help.h"

namespace voke {

// Minimal until the full screen lands.
std::string help_screen(bool) {
  return "\r\nVOKE.EXE  HELP:          version 1.5\r\n\r\n"
         "      Syntax: VOKE FILENAME.PRG [U L] <CR>                 \r\n";
}

}  // namespace voke
