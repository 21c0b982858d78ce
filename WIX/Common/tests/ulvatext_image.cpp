// The common resource library the class library's tests load: its string table is all it has.
#include <windows.h>
