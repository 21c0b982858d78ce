// Runs Keyprobe's discovery operations named on the command line, in order:
//   report           the accelerator report
//   count:ID         CountDevicesWithId, then a line end
//   enabled:ID       CountEnabledDevicesWithId, then a line end
//   max              GetMaxThreads, then a line end
#include "keyprobe.h"

#include <string>

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; i++) {
        std::string op = argv[i];
        size_t colon = op.find(':');
        std::u16string id;
        for (char c : op.substr(colon == std::string::npos ? op.size() : colon + 1)) {
            id += (char16_t)(unsigned char)c;
        }
        if (op == "report") {
            PrintAcceleratorReport();
        } else if (op.rfind("count:", 0) == 0) {
            printf("%i\n", CountDevicesWithId(id.c_str()));
        } else if (op.rfind("enabled:", 0) == 0) {
            printf("%i\n", CountEnabledDevicesWithId(id.c_str()));
        } else if (op == "max") {
            printf("%u\n", GetMaxThreads());
        } else {
            fprintf(stderr, "unknown operation %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
