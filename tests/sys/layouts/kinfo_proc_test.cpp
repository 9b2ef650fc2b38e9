#include "sys/layouts/kinfo_proc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hux::sys::layouts {
namespace {

// struct kinfo_proc of FreeBSD's sys/user.h written out field by field in amd64 sizes, so
// the compiler, not hand arithmetic, places the fields our constants name.
struct Timeval64 {
  std::int64_t sec, usec;
};
struct Rusage64 {
  Timeval64 utime, stime;
  std::int64_t maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd,
      msgrcv, nsignals, nvcsw, nivcsw;
};
struct KinfoProcMirror {
  std::int32_t structsize, layout;
  void *args, *paddr, *addr, *tracep, *textvp, *fd, *vmspace;
  const void* wchan;
  std::int32_t pid, ppid, pgid, tpgid, sid, tsid;
  std::int16_t jobc, spareShort1;
  std::uint32_t tdevFreebsd11;
  std::uint32_t siglist[4], sigmask[4], sigignore[4], sigcatch[4];
  std::uint32_t uid, ruid, svuid, rgid, svgid;
  std::int16_t ngroups, spareShort2;
  std::uint32_t groups[16];  // KI_NGROUPS
  std::uint64_t size;
  std::int64_t rssize, swrss, tsize, dsize, ssize;
  std::uint16_t xstat, acflag;
  std::uint32_t pctcpu, estcpu, slptime, swtime, cow;
  std::uint64_t runtime;
  Timeval64 start, childtime;
  std::int64_t flag, kiflag;
  std::int32_t traceflag;
  char stat;
  signed char nice;
  char lock, rqindex;
  unsigned char oncpuOld, lastcpuOld;
  char tdname[17], wmesg[9], login[18], lockname[9], comm[20], emul[17], loginclass[18],
      moretdname[4], sparestrings[46];
  std::int32_t spareints[2];
  std::uint64_t tdev;
  std::int32_t oncpu, lastcpu, tracer, flag2, fibnum;
  std::uint32_t crFlags;
  std::int32_t jid, numthreads, tid;
  unsigned char pri[4];
  Rusage64 rusage, rusageCh;
  void *pcb, *kstack, *udata, *tdaddr, *pd, *spareptrs[5];
  std::int64_t sparelongs[12];
  std::int64_t sflag, tdflags;
};
static_assert(sizeof(void*) == 8, "the mirror models amd64");
static_assert(sizeof(KinfoProcMirror) == kKinfoProcSize);
static_assert(offsetof(KinfoProcMirror, pid) == kOffPid);
static_assert(offsetof(KinfoProcMirror, ppid) == kOffPpid);
static_assert(offsetof(KinfoProcMirror, pgid) == kOffPgid);
static_assert(offsetof(KinfoProcMirror, sid) == kOffSid);
static_assert(offsetof(KinfoProcMirror, uid) == kOffUid);
static_assert(offsetof(KinfoProcMirror, ruid) == kOffRuid);
static_assert(offsetof(KinfoProcMirror, rgid) == kOffRgid);
static_assert(offsetof(KinfoProcMirror, size) == kOffSize);
static_assert(offsetof(KinfoProcMirror, rssize) == kOffRssize);
static_assert(offsetof(KinfoProcMirror, runtime) == kOffRuntime);
static_assert(offsetof(KinfoProcMirror, start) == kOffStart);
static_assert(offsetof(KinfoProcMirror, stat) == kOffStat);
static_assert(offsetof(KinfoProcMirror, nice) == kOffNice);
static_assert(offsetof(KinfoProcMirror, comm) == kOffComm);
static_assert(offsetof(KinfoProcMirror, spareints) == kOffSpareInts);
static_assert(offsetof(KinfoProcMirror, numthreads) == kOffNumthreads);
static_assert(offsetof(KinfoProcMirror, rusage) == kOffRusage);
static_assert(sizeof(Rusage64) == kRusageSize);
static_assert(offsetof(Rusage64, stime) == kRuStime);
static_assert(offsetof(Rusage64, maxrss) == kRuMaxrss);
static_assert(offsetof(Rusage64, minflt) == kRuMinflt);
static_assert(offsetof(Rusage64, majflt) == kRuMajflt);
static_assert(offsetof(Rusage64, inblock) == kRuInblock);
static_assert(offsetof(Rusage64, oublock) == kRuOublock);
static_assert(offsetof(Rusage64, nvcsw) == kRuNvcsw);
static_assert(offsetof(Rusage64, nivcsw) == kRuNivcsw);

KinfoProc sampleRecord() {
  KinfoProc kp;
  kp.pid = 4711;
  kp.ppid = 1;
  kp.pgid = 4700;
  kp.sid = 4600;
  kp.uid = 1001;
  kp.ruid = 1000;
  kp.rgid = 20;
  kp.size = 123456789012ull;
  kp.rssize = 2048;
  kp.runtime = 98765432109ull;
  kp.start = {1700000000, 250000};
  kp.stat = kStatRun;
  kp.nice = -5;
  kp.SetComm("postgres");
  kp.numthreads = 7;
  kp.emuFdCount = 12;
  kp.ruUtime = {3, 500000};
  kp.ruStime = {1, 250000};
  kp.ruMaxrss = 9000;
  kp.ruMinflt = 11;
  kp.ruMajflt = 2;
  kp.ruInblock = 400;
  kp.ruOublock = 300;
  kp.ruNvcsw = 57;
  kp.ruNivcsw = 4;
  return kp;
}

TEST(KinfoProcTest, EncodeDecodeKeepsEveryNamedField) {
  KinfoProc kp = sampleRecord();
  std::vector<std::byte> rec(kKinfoProcSize);
  EncodeKinfoProc(kp, rec);
  // Spot-check the bytes where FreeBSD has them (little-endian).
  EXPECT_EQ(std::to_integer<int>(rec[kOffStructsize]), 1088 & 0xff);
  EXPECT_EQ(std::to_integer<int>(rec[kOffStructsize + 1]), 1088 >> 8);
  EXPECT_EQ(std::to_integer<int>(rec[kOffPid]), 4711 & 0xff);
  EXPECT_EQ(std::to_integer<char>(rec[kOffComm]), 'p');
  EXPECT_EQ(std::to_integer<int>(rec[kOffComm + 8]), 0);
  EXPECT_EQ(std::to_integer<int>(rec[kOffRusage + kRuInblock]), 400 & 0xff);

  auto back = DecodeKinfoProc(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, kp.pid);
  EXPECT_EQ(back->ppid, kp.ppid);
  EXPECT_EQ(back->pgid, kp.pgid);
  EXPECT_EQ(back->sid, kp.sid);
  EXPECT_EQ(back->uid, kp.uid);
  EXPECT_EQ(back->ruid, kp.ruid);
  EXPECT_EQ(back->rgid, kp.rgid);
  EXPECT_EQ(back->size, kp.size);
  EXPECT_EQ(back->rssize, kp.rssize);
  EXPECT_EQ(back->runtime, kp.runtime);
  EXPECT_EQ(back->start, kp.start);
  EXPECT_EQ(back->stat, kp.stat);
  EXPECT_EQ(back->nice, kp.nice);
  EXPECT_EQ(back->Comm(), "postgres");
  EXPECT_EQ(back->numthreads, kp.numthreads);
  EXPECT_EQ(back->emuFdCount, kp.emuFdCount);
  EXPECT_EQ(back->ruUtime, kp.ruUtime);
  EXPECT_EQ(back->ruStime, kp.ruStime);
  EXPECT_EQ(back->ruMaxrss, kp.ruMaxrss);
  EXPECT_EQ(back->ruMinflt, kp.ruMinflt);
  EXPECT_EQ(back->ruMajflt, kp.ruMajflt);
  EXPECT_EQ(back->ruInblock, kp.ruInblock);
  EXPECT_EQ(back->ruOublock, kp.ruOublock);
  EXPECT_EQ(back->ruNvcsw, kp.ruNvcsw);
  EXPECT_EQ(back->ruNivcsw, kp.ruNivcsw);
}

TEST(KinfoProcTest, CommIsCutToNineteenCharacters) {
  KinfoProc kp;
  kp.SetComm("a-very-long-program-name-indeed");
  EXPECT_EQ(kp.Comm(), "a-very-long-program");
  EXPECT_EQ(kp.Comm().size(), kCommLen);
}

TEST(KinfoProcTest, UnterminatedCommStopsAtItsField) {
  std::vector<std::byte> rec(kKinfoProcSize);
  EncodeKinfoProc(sampleRecord(), rec);
  for (std::size_t i = 0; i <= kCommLen; ++i) {
    rec[kOffComm + i] = std::byte{'z'};
  }
  rec[kOffComm + kCommLen + 1] = std::byte{'!'};  // first byte of ki_emul
  auto kp = DecodeKinfoProc(rec);
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(kp->Comm(), std::string(kCommLen, 'z'));
}

TEST(KinfoProcTest, RejectsShortAndForeignRecords) {
  std::vector<std::byte> rec(kKinfoProcSize);
  EncodeKinfoProc(sampleRecord(), rec);
  EXPECT_FALSE(DecodeKinfoProc(std::span<const std::byte>(rec).first(kKinfoProcSize - 1)));
  EXPECT_FALSE(DecodeKinfoProc({}));
  EXPECT_FALSE(RecordStructSize(std::span<const std::byte>(rec).first(3)).has_value());

  KinfoProc foreign = sampleRecord();
  foreign.structsize = 1096;
  EncodeKinfoProc(foreign, rec);
  EXPECT_EQ(RecordStructSize(rec), 1096);
  EXPECT_FALSE(DecodeKinfoProc(rec));
}

TEST(KinfoProcTest, TimevalMicrosIgnoresNegativeParts) {
  EXPECT_EQ((Timeval{2, 5}).Micros(), 2000005u);
  EXPECT_EQ((Timeval{-1, 5}).Micros(), 5u);
  EXPECT_EQ((Timeval{1, -5}).Micros(), 1000000u);
}

}  // namespace
}  // namespace hux::sys::layouts
