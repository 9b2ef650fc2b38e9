#pragma once
// devstat(3): the per-device statistics record of kern.devstat.all, version 6, amd64.

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#define DEVSTAT_VERSION 6
#define DEVSTAT_NAME_LEN 16
#define DEVSTAT_N_TRANS_FLAGS 4

typedef enum { DEVSTAT_ALL_SUPPORTED = 0 } devstat_support_flags;
typedef enum { DEVSTAT_NO_DATA = 0, DEVSTAT_READ = 1, DEVSTAT_WRITE = 2, DEVSTAT_FREE = 3 }
    devstat_trans_flags;
typedef enum { DEVSTAT_TYPE_DIRECT = 0 } devstat_type_flags;
typedef enum { DEVSTAT_PRIORITY_MIN = 0 } devstat_priority;

struct devstat {
  u_int sequence0;
  int allocated;
  u_int start_count;
  u_int end_count;
  struct bintime busy_from;
  struct {
    struct devstat* stqe_next;
  } dev_links;
  uint32_t device_number;
  char device_name[DEVSTAT_NAME_LEN];
  int unit_number;
  uint64_t bytes[DEVSTAT_N_TRANS_FLAGS];
  uint64_t operations[DEVSTAT_N_TRANS_FLAGS];
  struct bintime duration[DEVSTAT_N_TRANS_FLAGS];
  struct bintime busy_time;
  struct bintime creation_time;
  uint32_t block_size;
  uint64_t tag_types[3];
  devstat_support_flags flags;
  devstat_type_flags device_type;
  devstat_priority priority;
  const void* id;
  u_int sequence1;
};
