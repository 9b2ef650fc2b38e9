#include "agent/app/cleanup.h"

namespace hux::agent {

std::string TickerStage(polytick::Ticker& ticker) {
  std::string names;
  for (const auto& [name, dropped] : ticker.DroppedDetails()) {
    if (name != "ticker") {
      names += (names.empty() ? "" : " ") + name;
    }
  }
  return "polytick.Ticker{subscribers: [" + names + "]}";
}

bool CleanUp(signals::Stage& stage, const Pipeline& p) {
  // Stopping the ticker closes every tick queue; the collectors then end and unsubscribe,
  // which lets the ticker finish.
  polytick::Ticker* ticker = &p.ticker;
  stage.Set([ticker] { return TickerStage(*ticker); });
  p.ticker.Stop();
  p.ticker.FinishCh().Wait();
  // No collector writes any more: the event detection task drains the detection queue into
  // the aggregator queue, then the sender drains that, so nothing queued is lost.
  p.detectionQueue.Close();
  stage.Set("detectEventsExited");
  (void)p.detectionDone.Recv();  // the token, or the close by the event detection task
  p.aggregatorQueue.Close();
  stage.Set("sendToAggrExited");
  (void)p.senderDone.Recv();
  return true;
}

}  // namespace hux::agent
