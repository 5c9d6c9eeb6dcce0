#pragma once

#include <string_view>

// Whether the X resources (the text of the root window's RESOURCE_MANAGER) state Xft.dpi, the
// dpi a desktop sets for its programs.
bool states_xft_dpi(std::string_view resources);

// Turns on Qt's high-DPI scaling, with factors kept as they are (1.5 stays 1.5), where the desktop
// states its dpi. Call before the application object is made.
void enable_screen_scaling();
