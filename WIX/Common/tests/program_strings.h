/*
 * Identifiers of the string resources the string tests load by number.
 */
#pragma once
#define IDS_SHORT 1
#define IDS_LONG 2
