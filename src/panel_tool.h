// Where the program finds the panel's command-line tool.
#ifndef SSLPULL_PANEL_TOOL_H_
#define SSLPULL_PANEL_TOOL_H_

// The path the panel client runs, exactly as given. Defined in panel_tool.cc,
// which each program compiles on its own with its SSLPULL_UAPI_PATH: the
// installed program runs /usr/bin/uapi, the test copies a stand-in.
extern const char kPanelTool[];

#endif  // SSLPULL_PANEL_TOOL_H_
