/*
 * The display stand-in for host programs outside Windows: on Windows a host makes its own
 * windows and reads its own message queue; here the windows that the library draws into
 * live inside the library, so a host asks for them through these calls. Exported from
 * libstrova like the C_* entry points. Any thread; none blocks beyond the display lock,
 * except C_Display_PumpX11 (up to its timeout).
 */
#ifndef STROVA_HOST_DISPLAY_H
#define STROVA_HOST_DISPLAY_H

#include "strova.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The screen's size in pixels (1024 x 768 unless a test changed it). */
STROVA_API void STROVA_CALL C_Display_GetScreenSize(strova_i32* width, strova_i32* height);
/* A window whose client area of width x height sits at x, y on the screen; null when out of
 * memory. With the X11 view started it is also an X11 window at the same place. */
STROVA_API HWND STROVA_CALL C_Display_CreateWindow(strova_i32 x, strova_i32 y, strova_i32 width,
                                                   strova_i32 height);
/* Unbind the window from every channel (C_Strova_SetWnd, C_Strova_SetFileEndMsg) first. */
STROVA_API void STROVA_CALL C_Display_DestroyWindow(HWND window);
/* Fills the client area with one colour (0x00BBGGRR). 0 for an unknown window. */
STROVA_API strova_u32 STROVA_CALL C_Display_PaintWindow(HWND window, COLORREF colour);
/* Takes the oldest message posted to the window (such as the file-end message). 1 and the
 * message with its wParam when there was one, 0 when the queue is empty. */
STROVA_API strova_u32 STROVA_CALL C_Display_TakeMessage(HWND window, strova_u32* message,
                                                        strova_u32* wParam);
/* Saves what the window shows as a PNG (png 1) or 24-bit BMP (png 0) file. 0 for an unknown
 * window or a file that cannot be written. */
STROVA_API strova_u32 STROVA_CALL C_Display_SaveWindowImage(HWND window, const char* fileName,
                                                            strova_i32 png);
/* Shows every window on an X11 server (null: $DISPLAY). 0 when the library was built
 * without X11, the server cannot be reached or its visual is not 24-bit true colour. */
STROVA_API strova_u32 STROVA_CALL C_Display_StartX11(const char* displayName);
STROVA_API void STROVA_CALL C_Display_StopX11(void);
/* Handles the X server's events (redraws exposed windows) and waits until every window is
 * mapped, at most timeoutMs. 1 when all are mapped, 0 otherwise or without X11. */
STROVA_API strova_u32 STROVA_CALL C_Display_PumpX11(strova_u32 timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* STROVA_HOST_DISPLAY_H */
