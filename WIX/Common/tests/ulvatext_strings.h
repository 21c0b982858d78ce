/*
 * Two string resource identifiers, as macros a resource script can use.
 */
#pragma once
#define IDS_FILE_MISSING 7
#define IDS_PLAIN 8
