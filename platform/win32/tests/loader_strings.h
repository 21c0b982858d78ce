// String ids of the loader tests' image.
#define IDS_CAPTION 101
#define IDS_LONG 102
