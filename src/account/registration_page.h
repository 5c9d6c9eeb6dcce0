#pragma once

// Asks the desktop to open the account service's registration page in the user's web browser.
void open_registration_page();
