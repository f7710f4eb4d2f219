/*
 * Fixes the tool's path at compile time from a required macro.
 */
#include "panel_tool.h"

#ifndef SSLPULL_UAPI_PATH
#error "SSLPULL_UAPI_PATH must name the panel tool the program runs"
#endif

const char kPanelTool[] = SSLPULL_UAPI_PATH;
