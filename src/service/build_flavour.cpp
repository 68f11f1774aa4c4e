#include "service/build_flavour.h"

namespace {

const BuildFlavour kLinuxFlavour = {
    BuildFlavour::kLinux, "linux", '/', "qm", "-san", "jre/bin/java", true, true, true, false,
};

const BuildFlavour kWindowsFlavour = {
    BuildFlavour::kWindows, "windows", '\\', "qm.exe", "", "jre\\bin\\java.exe", false, false, false, true,
};

}  // namespace

const BuildFlavour& BuildFlavour::Linux() { return kLinuxFlavour; }
const BuildFlavour& BuildFlavour::Windows() { return kWindowsFlavour; }
const BuildFlavour& BuildFlavour::Current() { return kLinuxFlavour; }
