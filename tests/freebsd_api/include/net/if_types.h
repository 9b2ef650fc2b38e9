#pragma once
// Interface types (RFC 1573 ifType values), as in struct if_data's ifi_type.

#define IFT_OTHER 0x1
#define IFT_ETHER 0x6
#define IFT_PPP 0x17
#define IFT_LOOP 0x18
#define IFT_GIF 0xf0
#define IFT_PFLOG 0xf6
#define IFT_PFSYNC 0xf7
