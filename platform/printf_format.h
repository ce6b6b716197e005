// The format checking attribute of printf-like functions. The Windows build uses the C99 printf family
// (__USE_MINGW_ANSI_STDIO), which GCC checks as gnu_printf there; plain printf would mean the old system
// runtime's rules, which know no %zu.
#pragma once

#if defined(_WIN32)
#define QX_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
