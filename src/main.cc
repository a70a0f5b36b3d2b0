// The service's entry point: settings from the command line and the
// environment, the start-up log lines, and the loopback listener that runs
// until it fails.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "app/settings.h"
#include "base/log.h"
#include "img/codec_runner.h"
#include "platform/descriptors.h"
#include "platform/diagnostics.h"
#include "platform/memory.h"
#include "platform/startup.h"
#include "rpc/rpc_service.h"
#include "task/cache_compact.h"
#include "task/manager.h"
#include "task_preview.h"
#include "thumblib/thumb_library.h"
#include "web/grpc_service.h"
#include "web/grpc_web.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/server_limits.h"

namespace {

// Ends the process at once: other threads (the start-up log lines, open
// connections) may still be running, so no static destructors run.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Signals, standard streams, error reporting: a client that goes away
  // mid-write must not end the process.
  platform::PrepareProcess();
  // A heap that gives back what a burst of work freed, before any thread
  // allocates.
  platform::ApplyHeapPolicy();
  // As many descriptors as the system allows, before any thread opens one.
  const int64_t descriptors = platform::RaiseDescriptorLimit();

  const char* debug_env = std::getenv("tiq_debug");
  const bool debug = debug_env != nullptr && debug_env[0] != '\0';
  base::log::SetLevel(debug ? base::log::Level::kDebug
                            : base::log::Level::kInfo);

  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  const std::string program = args.empty() ? "imgsvc" : args.front();
  if (!args.empty()) args.erase(args.begin());
  const app::ParsedOptions parsed = app::ParseOptions(args);
  switch (parsed.outcome) {
    case app::ParsedOptions::Outcome::kHelp:
      platform::WriteToStandardError(app::UsageText(program));
      Exit(0);
    case app::ParsedOptions::Outcome::kError:
      platform::WriteToStandardError(parsed.error + "\n" +
                                     app::UsageText(program));
      Exit(2);
    case app::ParsedOptions::Outcome::kRun:
      break;
  }

  // On a Windows older than the codec programs need, file names beyond the
  // ANSI code page fail while others still compress: said once, and the
  // service runs on.
  if (const auto old_system = platform::CheckSystemVersion()) {
    base::log::Error(old_system->message, {{"found", old_system->found}});
  }

  app::Settings& settings = app::MutableSettings();
  settings.Debug = debug;
  settings.BinDir = parsed.options.bin_dir;
  settings.CacheDir = parsed.options.cache_dir;
  const int64_t port = parsed.options.port;
  // The codec programs run from the tool folder. The thumbnail library is
  // built into it beside them; it is loaded from there on first use.
  img::SetCodecRunner(new img::ProcessCodecRunner(settings.BinDir));
  thumblib::SetLibraryDir(settings.BinDir);

  std::thread([debug, bin_dir = settings.BinDir, cache_dir = settings.CacheDir,
               port] {
    base::log::Info(std::string("Debug: ") + (debug ? "true" : "false"));
    base::log::Info("CacheDir: " + cache_dir);
    base::log::Info("BinDir: " + bin_dir);
    base::log::Info("Server Starting...");
    base::log::Info("port=" + std::to_string(port));
  }).detach();

  // The index of kept files: earlier runs' records of copies that are gone
  // are dropped before any request can add to it.
  const task::CacheStore cache(settings.CacheDir);
  task::CompactCacheIndexAtStartUp(cache);

  // Built once and never destroyed: connection and compression threads use
  // them until the process ends. The worker's events go to the progress
  // stream's subscriber slot from the first request on; the tasks keep their
  // files in the cache folder of the settings.
  auto* streamCompressProgressResponse = new rpc::ProgressSlot;
  task::StartManager(cache).SetEvents(*streamCompressProgressResponse);
  auto* service = new web::GrpcService;
  rpc::RegisterService(*service, *streamCompressProgressResponse);
  auto* bridge = new web::GrpcWebBridge(*service);
  auto* router = new web::Router(/*verbose=*/debug);
  web::AddRoutes(*router, web::TaskImageLookup());
  // Idle and slow clients must never take the descriptors that codec runs
  // and the files being served need: the connections get a bounded share
  // of the limit.
  web::ServerLimits limits;
  limits.max_connections = web::ConnectionsForDescriptorLimit(descriptors);
  base::log::Debug("connections",
                   {{"descriptors", std::to_string(descriptors)},
                    {"max", std::to_string(limits.max_connections)}});
  auto* server = new web::Server(*bridge, *router, limits);

  base::Error failure("");
  if (base::MaybeError error = server->Listen("127.0.0.1", port)) {
    failure = *error;
  } else {
    failure = server->Serve();
  }
  base::log::Fatal(failure.text());
  Exit(1);
}
