// The ids of HylSetup's string table.
#pragma once
#define IDS_CAPTION 101
#define IDS_UPDATE_MISSING 102
#define IDS_OPTIONS_REFUSED 211
#define IDS_PACKAGE_MISSING 212
#define IDS_VERIFICATION_FAILED 213
