#pragma once
// The interface flags and struct if_data (the ifa_data of an AF_LINK entry), FreeBSD 14.

#include <sys/cdefs.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#define IFNAMSIZ 16
#define IF_NAMESIZE IFNAMSIZ

#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_DRV_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_DRV_OACTIVE 0x400
#define IFF_SIMPLEX 0x800
#define IFF_LINK0 0x1000
#define IFF_LINK1 0x2000
#define IFF_LINK2 0x4000
#define IFF_MULTICAST 0x8000

struct if_data {
  uint8_t ifi_type;
  uint8_t ifi_physical;
  uint8_t ifi_addrlen;
  uint8_t ifi_hdrlen;
  uint8_t ifi_link_state;
  uint8_t ifi_vhid;
  uint16_t ifi_datalen;
  uint32_t ifi_mtu;
  uint32_t ifi_metric;
  uint64_t ifi_baudrate;
  uint64_t ifi_ipackets;
  uint64_t ifi_ierrors;
  uint64_t ifi_opackets;
  uint64_t ifi_oerrors;
  uint64_t ifi_collisions;
  uint64_t ifi_ibytes;
  uint64_t ifi_obytes;
  uint64_t ifi_imcasts;
  uint64_t ifi_omcasts;
  uint64_t ifi_iqdrops;
  uint64_t ifi_oqdrops;
  uint64_t ifi_noproto;
  uint64_t ifi_hwassist;
  uint64_t ifi_epoch;          // a time_t in a 64-bit slot
  struct timeval ifi_lastchange;
};

__BEGIN_DECLS
unsigned int if_nametoindex(const char* ifname);
char* if_indextoname(unsigned int ifindex, char* ifname);
__END_DECLS
