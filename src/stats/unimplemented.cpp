#include "stats/unimplemented.h"

namespace hux::stats {

namespace {

void subscribeAndLeave(polytick::Ticker& ticker, const char* name) {
  polytick::SubscriberPtr s = ticker.Subscribe(name);
  if (s) {
    s->C();
    s->Unsubscribe();
  }
}

}  // namespace

void GetCpusFreq(polytick::Ticker& ticker) { subscribeAndLeave(ticker, "GetCpusFreq"); }

void GetSocketStatus(polytick::Ticker& ticker) { subscribeAndLeave(ticker, "GetSocketStatus"); }

}  // namespace hux::stats
