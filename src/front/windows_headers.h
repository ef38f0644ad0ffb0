// windows.h for the Windows files of the platform layer and of the tests:
// without its rarely used parts, and without the min and max macros, which
// would stand in for std::min and std::max.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
