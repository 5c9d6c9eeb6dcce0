#pragma once

// Creates the application and both windows, shows the login window and runs the event loop until
// the last visible window is closed; returns the loop's result as the exit status.
int start_client(int argc, char **argv);
