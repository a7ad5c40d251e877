// The boot environment of a fresh board and where the flash keeps it; also
// used by the hosted board's supervisor, which reads the environment before
// every start as the board's kernel does.
#include "hosted/kernel/hk_host.h"

const std::vector<std::string>& hk_flash_default_env(void) {
    // The board's own LAN on set 0; set 1 in the control board's network of
    // address plan A (the control board is 10.1.1.1, its download server).
    static const std::vector<std::string> env = {
        "baudrate=115200",
        "ethaddr=02:5a:4b:00:00:01",
        "ethaddr_wan=02:5a:4b:00:00:02",
        "ipaddr=192.168.1.20",
        "netmask=255.255.255.0",
        "gatewayip=192.168.1.1",
        "ipaddr1=10.1.1.20",
        "netmask1=255.255.255.0",
        "gatewayip1=10.1.1.1",
        "serverip=10.1.1.1",
        "board_name=zelk",
        "format=stop",
        "board_version=1.0",
        "board_maketime=2026-01-01",
        "bootcmd=bootmsp i",
    };
    return env;
}

void hk_flash_env_sectors(HkFlashLayout layout, uint32_t* primary, uint32_t* backup) {
    *primary = layout == HK_LAYOUT_OLD ? 0x30000u : 0x3F2000u;
    *backup = layout == HK_LAYOUT_OLD ? 0x40000u : 0x3F4000u;
}
