/*
 * Runs all GPU work of the process on one dedicated thread and wraps the WebGPU C API in calls
 * that report failure as an absent result. Callers queue tasks and wait; the thread runs them one
 * at a time until the process begins to exit. The first use probes for an adapter once, and
 * contexts are then built on it and must pass a small kernel before they are handed out. Creation
 * calls open an error scope, make their object and close the scope, so a validation error turns
 * into an empty optional. Results return through staging buffers that are mapped after submission.
 */
#include "gpu/runtime.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <unistd.h>

#include "lib/interrupt.hpp"
#include "parallel.hpp"

namespace ortavel_core::gpu {

// ---- the GPU thread ----

namespace {

// Set once, at the top of run_gpu_thread, and false on other threads. The wrappers test it through
// on_gpu_thread() to choose between doing the work directly and posting it; a task that posted and
// waited from the GPU thread itself would block forever on its own queue.
thread_local bool t_on_gpu_thread = false;

// How long the process's exit waits for the task in flight before it goes on (a pass on a software
// adapter may take seconds; a stuck driver must not hold the exit forever).
constexpr auto kExitWait = std::chrono::seconds(30);

// The mutex guards the fields below as well as the done and ran marks of queued tasks. There are
// two conditions because the waiters differ: the GPU thread sleeps on wake, while callers and the
// exit sleep on idle.
struct GpuThread {
  std::mutex mutex;
  std::condition_variable wake;  // a task was queued
  std::condition_variable idle;  // a task ended
  std::deque<std::shared_ptr<detail::Task>> queue;
  pid_t owner = 0;         // the process that started the thread; 0 before
  bool exiting = false;    // the process is exiting: no task starts any more
  bool busy = false;       // a task is running
  // Sticky: after one failed start, later posts return false at once instead of trying again.
  bool failed = false;     // the thread could not be started
  bool exit_registered = false;
};

// Kept until the process exits, never destroyed: the thread waits on it to the end.
GpuThread& gpu_thread() {
  // The pointer is static but the object is on the heap, so no static destructor tears down the
  // mutex and conditions under the detached thread, which may still be waiting on them.
  static GpuThread* t = new GpuThread();
  return *t;
}

// Ends every queued task unrun (their callers see "unavailable").
void abandon_queue(GpuThread& t, std::unique_lock<std::mutex>&) {
  // done without ran is the mark of an abandoned task: post_and_wait stops waiting and returns
  // false. The unnamed lock parameter makes the caller show that it holds the mutex these marks
  // need.
  for (auto& task : t.queue) task->done = true;
  t.queue.clear();
  t.idle.notify_all();
}

// Separate from GpuThread::exiting so that exit_begun() can be read without the queue's mutex.
std::atomic<bool> g_exit_begun{false};

}  // namespace

bool exit_begun() noexcept { return g_exit_begun.load(); }

// May run more than once, from another hook and from the atexit handler registered below: a second
// call finds the queue empty and waits only if a task is still running. The flag is raised before
// the mutex is taken, so exit_begun() already answers true while this call waits for the lock.
void stop_for_exit() noexcept {
  g_exit_begun.store(true);
  GpuThread& t = gpu_thread();
  std::unique_lock<std::mutex> lock(t.mutex);
  t.exiting = true;  // also keeps a thread from starting now
  // A forked child's copy of the queue belongs to its parent's threads.
  if (t.owner != getpid()) return;
  // Queued tasks are dropped before the wait, so the exit waits for at most the one task in flight
  // and not for a backlog. When that task outlasts kExitWait, the exit goes on without it.
  abandon_queue(t, lock);
  t.idle.wait_for(lock, kExitWait, [&] { return !t.busy; });
}

namespace {

// Body of the GPU thread. It has no way out of the loop: once exiting is set the wait condition
// can no longer hold, so the thread stays parked until the process ends. The mutex is held except
// during the wait and while a task runs.
void run_gpu_thread() {
  t_on_gpu_thread = true;
  GpuThread& t = gpu_thread();
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    t.wake.wait(lock, [&] { return !t.queue.empty() && !t.exiting; });
    std::shared_ptr<detail::Task> task = std::move(t.queue.front());
    t.queue.pop_front();
    // The caller gave up while the task was still queued. It is marked done but not ran, and its
    // function is not called.
    if (task->cancelled.load()) {
      task->done = true;
      t.idle.notify_all();
      continue;
    }
    // busy is set before the mutex is released, so stop_for_exit cannot see an idle thread between
    // the pop and the run. Running unlocked lets other callers queue work meanwhile. The task must
    // keep its exceptions in task->failure: one that escaped this thread function would terminate
    // the process.
    t.busy = true;
    lock.unlock();
    task->run();
    lock.lock();
    t.busy = false;
    // Both marks are written under the mutex that the caller's wait condition is checked with, so
    // a caller that sees done also sees ran and whatever the task wrote.
    task->ran = true;
    task->done = true;
    // For processes without an interpreter. The implementation registers exit handlers of its own
    // while the first task runs, and its compilers more on first use of a kernel, possibly after this
    // one: the interpreter's own hook (which runs before any of them) is the one to rely on.
    if (!t.exit_registered) t.exit_registered = std::atexit([] { stop_for_exit(); }) == 0;
    // notify_all, because several callers and the exit may sleep on this condition with different
    // predicates; waking just one could wake a thread whose own task has not ended.
    t.idle.notify_all();
  }
}

// A fork copies the queue's mutex: fork only while nobody holds it.
void before_fork() { gpu_thread().mutex.lock(); }
// Serves the parent and the child alike. In the child the surviving thread is a copy of the one
// that took the lock in before_fork, so it can release it.
void after_fork() { gpu_thread().mutex.unlock(); }

// Starts the thread on first use; false when it cannot run tasks in this process. Holds `lock`.
bool ensure_started(GpuThread& t) {
  // A non-zero owner other than this process means a fork: threads are not copied into a child, so
  // a queue inherited there has nobody to serve it and posting must be refused. For example, a
  // thread started by process 100 leaves owner at 100, and child 101 gets false.
  if (t.exiting || t.failed) return false;
  if (t.owner != 0) return t.owner == getpid();
  try {
    ThreadsTakeNoSignals no_signals;  // the thread inherits a mask that blocks Ctrl-C and the like
    // Detached because the loop does not return and could not be joined. The new thread first
    // blocks on the mutex the caller holds, so owner is set before it looks at the queue.
    std::thread(run_gpu_thread).detach();
  } catch (const std::system_error&) {
    t.failed = true;
    return false;
  }
  t.owner = getpid();
  return true;
}

}  // namespace

bool on_gpu_thread() noexcept { return t_on_gpu_thread; }

namespace detail {

// Queues the task and blocks until it is done; true when it actually ran. An exception the task
// stored is rethrown here, on the caller's thread. The queue shares ownership of the task, so an
// interrupted caller can leave while the GPU thread still holds it.
bool post_and_wait(const std::shared_ptr<Task>& task, bool interruptible) {
  static std::once_flag fork_guard;
  // Registered before the mutex is first taken here, so a later fork waits until the queue is
  // unlocked. Once per process, since handlers cannot be removed and a second set would lock the
  // mutex twice.
  std::call_once(fork_guard, [] { pthread_atfork(before_fork, after_fork, after_fork); });
  GpuThread& t = gpu_thread();
  std::unique_lock<std::mutex> lock(t.mutex);
  if (!ensure_started(t)) return false;
  t.queue.push_back(task);
  t.wake.notify_one();
  while (!task->done) {
    if (!interruptible) {
      t.idle.wait(lock, [&] { return task->done; });
      break;
    }
    // An interruptible wait wakes every kPollInterval to look for an interrupt. The check is made
    // with the mutex released, so the GPU thread can finish the task and other callers can post
    // during it.
    if (t.idle.wait_for(lock, interrupt::kPollInterval, [&] { return task->done; })) break;
    lock.unlock();
    try {
      check_interrupt();
    } catch (...) {
      // Takes effect only if the GPU thread has not yet reached its own check of the flag; that
      // loop does not stop a task it has already started. The mutex is not held here, so the
      // exception leaves nothing locked.
      task->cancelled.store(true);
      throw;
    }
    lock.lock();
  }
  const bool ran = task->ran;  // not when the exit abandoned it
  lock.unlock();
  // Read after the mutex is released, which is sound because done was seen under it and the GPU
  // thread has finished with the task by then.
  if (task->failure) std::rethrow_exception(task->failure);
  return ran;
}

}  // namespace detail

// What the device callbacks report. The fields are atomic because the device-lost callback is
// allowed to arrive spontaneously, at any time and on a thread of the implementation's choosing.
// uncaptured is a count, not a flag, so each error scope can compare it with the value it saw on
// opening.
struct DeviceState {
  std::atomic<bool> lost{false};
  std::atomic<std::uint64_t> uncaptured{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// A wait for the implementation that has not finished by then is treated as a failure.
constexpr auto kWaitLimit = std::chrono::seconds(120);

// Requires that the library has loaded: make_probe tests wgpu::api() for null before the first
// use, and without a probe no context is built.
const wgpu::Api& A() { return *wgpu::api(); }

// Pairs a raw handle with its release function. The handle may be null after a failed creation, so
// callers test the result before using it.
template <class T>
Owned<T> own(T* handle, void (*release)(T*)) {
  return Owned<T>(handle, release);
}

// The one instance and adapter of the process. The handles are plain because a successful probe is
// kept until exit.
struct Probe {
  wgpu::Instance instance = nullptr;
  wgpu::Adapter adapter = nullptr;
  wgpu::Limits limits{};
  AdapterDescription description;
};

// Runs the implementation's event loop until done() holds; false when the device is lost or the
// wait limit passes first.
template <class Done>
bool wait_events(wgpu::Instance instance, Done done, const DeviceState* state) {
  const auto deadline = Clock::now() + kWaitLimit;
  for (unsigned spins = 0;; ++spins) {
    // Callbacks run inside this call, so events are processed before each look at done(). done()
    // is tested ahead of the lost flag and the deadline, so an answer that came in on the last
    // turn still counts.
    A().InstanceProcessEvents(instance);
    if (done()) return true;
    if (state != nullptr && state->lost.load()) return false;
    if (Clock::now() > deadline) return false;
    // The first 64 turns just yield, which keeps short waits quick; after that the loop sleeps 50
    // microseconds a turn so a long pass does not keep a core busy.
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

// State written by implementation callbacks. When a wait gives up before its callbacks arrived, the
// state is abandoned (never freed) so that a late callback still writes into live memory.
template <class T>
class CallbackState {
 public:
  // The state lives on the heap so that its address can outlast this object. It is freed unless
  // wait() failed, so code that has handed get() to a callback must go through wait() before
  // leaving the scope.
  CallbackState() : state_(new T()) {}
  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;
  ~CallbackState() {
    if (!abandoned_) delete state_;
  }
  T* get() const { return state_; }
  T* operator->() const { return state_; }
  // wait_events over done(); abandons the state when the wait fails.
  template <class Done>
  bool wait(wgpu::Instance instance, Done done, const DeviceState* device) {
    const bool ok = wait_events(instance, done, device);
    abandoned_ = !ok;
    return ok;
  }

 private:
  T* state_;
  bool abandoned_ = false;
};

// Copies the fields the library checks under its own names. loop_budget is not among them: it
// cannot be asked for, and build_context measures it.
DeviceLimits to_device_limits(const wgpu::Limits& l) {
  DeviceLimits d;
  d.max_storage_buffers_per_stage = l.max_storage_buffers_per_shader_stage;
  d.max_uniform_buffers_per_stage = l.max_uniform_buffers_per_shader_stage;
  d.max_bind_groups = l.max_bind_groups;
  d.max_bindings_per_bind_group = l.max_bindings_per_bind_group;
  d.max_workgroups_per_dimension = l.max_compute_workgroups_per_dimension;
  d.max_invocations_per_workgroup = l.max_compute_invocations_per_workgroup;
  d.max_workgroup_storage_size = l.max_compute_workgroup_storage_size;
  d.max_storage_binding_size = l.max_storage_buffer_binding_size;
  d.max_uniform_binding_size = l.max_uniform_buffer_binding_size;
  d.max_buffer_size = l.max_buffer_size;
  return d;
}

// Out-structs get trailing slack in case the implementation writes a little more than declared.
template <class T>
struct WithSlack {
  T value{};
  unsigned char slack[256] = {};
};

// Starts an adapter or device request through start(callback info) and waits for its answer; null
// when it fails.
template <class Handle, class Status, class Start>
Handle await_request(wgpu::Instance instance, Start start) {
  struct Outcome {
    bool done = false;
    Handle handle = nullptr;
  };
  CallbackState<Outcome> outcome;
  wgpu::CallbackInfo<void (*)(Status, Handle, wgpu::StringView, void*, void*)> info;
  // A captureless lambda, as a C function pointer needs; the outcome reaches it through userdata1.
  // done is written last, after the handle it announces.
  info.callback = [](Status status, Handle handle, wgpu::StringView, void* u1, void*) {
    auto* o = static_cast<Outcome*>(u1);
    o->handle = status == Status::Success ? handle : nullptr;
    o->done = true;
  };
  info.userdata1 = outcome.get();
  start(info);
  // No device state is passed, since no device exists yet whose loss could end the wait; only the
  // answer or the time limit does.
  if (!outcome.wait(instance, [&] { return outcome->done; }, nullptr)) return nullptr;
  return outcome->handle;
}

wgpu::Adapter request_adapter(wgpu::Instance instance, const wgpu::RequestAdapterOptions* options) {
  return await_request<wgpu::Adapter, wgpu::RequestAdapterStatus>(
      instance, [&](const auto& info) { A().InstanceRequestAdapter(instance, options, info); });
}

// Fills `limits` with the raw adapter limits and returns the library's own description. The
// strings are copied before AdapterInfoFreeMembers releases the memory they point into.
std::optional<AdapterDescription> describe(wgpu::Adapter adapter, wgpu::Limits& limits) {
  WithSlack<wgpu::AdapterInfo> info;
  if (A().AdapterGetInfo(adapter, &info.value) != wgpu::Status::Success) return std::nullopt;
  AdapterDescription d;
  d.backend = info.value.backend_type;
  d.type = info.value.adapter_type;
  d.vendor = wgpu::to_string(info.value.vendor);
  d.device = wgpu::to_string(info.value.device);
  d.description = wgpu::to_string(info.value.description);
  d.software = is_software_adapter(d.device, d.type);
  A().AdapterInfoFreeMembers(info.value);
  WithSlack<wgpu::Limits> l;
  if (A().AdapterGetLimits(adapter, &l.value) != wgpu::Status::Success) return std::nullopt;
  limits = l.value;
  // The struct is kept in the probe and later passed back as the required limits of a device, so
  // it must not carry a chain pointer along from this query.
  limits.next = nullptr;
  d.limits = to_device_limits(limits);
  return d;
}

// Sends file descriptor 2 to /dev/null for its lifetime (nothing changes when that fails).
class QuietStderr {
 public:
  // stderr is flushed first, so text already buffered still reaches the real descriptor. If dup
  // fails there would be no way back, so descriptor 2 is then left alone.
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    // Flushes while descriptor 2 still points at /dev/null, so that what was buffered in the
    // meantime does not appear once the saved descriptor is back.
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// EGL needs its surfaceless platform when there is no display to connect to.
void prepare_egl_platform() {
  const auto unset = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0';
  };
  // An empty display variable counts as no display, but an EGL_PLATFORM that is set, even to an
  // empty string, is respected. It must run before the instance is created for backend discovery
  // to see it.
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && std::getenv("EGL_PLATFORM") == nullptr)
    setenv("EGL_PLATFORM", "surfaceless", 0);
}

// Tries the default adapter, then an OpenGL ES one at the compatibility feature level, and takes
// the first that can be described and is not the Null backend. Returns null when neither
// qualifies, after releasing what was acquired.
Probe* make_probe() {
  if (wgpu::api() == nullptr) return nullptr;
  prepare_egl_platform();
  // Default instance settings: the instance descriptor's layout changed between releases.
  wgpu::Instance instance = A().CreateInstance(nullptr);
  if (instance == nullptr) return nullptr;
  auto probe = std::make_unique<Probe>();
  probe->instance = instance;
  // The implementation reports failed backend discovery (a missing Vulkan loader, no EGL display) on
  // standard error, which the library keeps for its own notices: park it on /dev/null meanwhile.
  QuietStderr quiet;
  // Default options first; their answer here may be the Null backend, which computes nothing.
  wgpu::Adapter adapter = request_adapter(instance, nullptr);
  std::optional<AdapterDescription> d;
  if (adapter != nullptr) d = describe(adapter, probe->limits);
  if (adapter == nullptr || !d || d->backend == wgpu::BackendType::Null) {
    // The rejected adapter is released before the variable is reused. describe may have filled
    // probe->limits from it, which does no harm because a successful second describe overwrites
    // them.
    if (adapter != nullptr) A().AdapterRelease(adapter);
    wgpu::RequestAdapterOptions gles;
    gles.feature_level = wgpu::FeatureLevel::Compatibility;
    gles.backend_type = wgpu::BackendType::OpenGLES;
    adapter = request_adapter(instance, &gles);
    d = adapter != nullptr ? describe(adapter, probe->limits) : std::nullopt;
  }
  if (adapter == nullptr || !d || d->backend == wgpu::BackendType::Null) {
    if (adapter != nullptr) A().AdapterRelease(adapter);
    A().InstanceRelease(instance);
    return nullptr;
  }
  probe->adapter = adapter;
  probe->description = std::move(*d);
  return probe.release();  // kept until the process ends
}

// The outcome is cached either way: after a failed probe later calls return null without searching
// again. Reached from GPU-thread code, where loading and discovery belong.
const Probe* probe() {
  static Probe* slot = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { slot = make_probe(); });
  return slot;
}

// Requires a successful probe; holding a Context implies one, because build_context returns early
// without it.
wgpu::Instance instance() { return probe()->instance; }

// Checks values, not just the absence of errors. Element 3, for example, goes in as 0.75 and must
// come back as 6. Every input and expected value here is exact in f32, so the comparison needs no
// tolerance.
bool self_test(const Context& ctx) {
  constexpr std::size_t n = 200;  // four workgroups, the last one partly idle
  std::vector<float> input(n);
  for (std::size_t i = 0; i < n; ++i) input[i] = 0.25f * static_cast<float>(i);
  // max_per_dim 2 spreads the four workgroups as (2, 2, 1), which checks the linear numbering.
  const auto out = run_self_test_kernel(ctx, input, 4.0f, 2);
  // 4 workgroups of 64 make 256 outputs. The 56 past the input must still hold the -1 they were
  // initialised with, which shows that the kernel leaves elements beyond n alone.
  if (!out || out->size() != 256) return false;
  for (std::size_t i = 0; i < out->size(); ++i) {
    const float want = i < n ? 2.0f * static_cast<float>(i) : -1.0f;
    if ((*out)[i] != want) return false;
  }
  return true;
}

}  // namespace

// ---- adapter ----

bool is_software_adapter(std::string_view device, wgpu::AdapterType type) {
  // Lowercases ASCII letters only, by arithmetic, so the result does not depend on the locale. The
  // type alone is not relied on: a known software renderer's name is enough whatever type the
  // adapter reports.
  std::string lower(device);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return type == wgpu::AdapterType::CPU || lower.find("llvmpipe") != std::string::npos ||
         lower.find("swiftshader") != std::string::npos;
}

// Null when there is no usable adapter or the GPU thread cannot run the probe. A non-null pointer
// stays valid until exit, because the probe is not freed.
const AdapterDescription* adapter() {
  return on_gpu_thread_or(static_cast<const AdapterDescription*>(nullptr), []() -> const AdapterDescription* {
    const Probe* p = probe();
    return p != nullptr ? &p->description : nullptr;
  });
}

namespace {

// Caches whether a device node exists. An absent `present` means not looked up yet, which differs
// from a lookup that found nothing.
struct NodeLookup {
  std::mutex mutex;
  std::optional<std::vector<std::string>> patterns;  // kGpuDeviceNodes when absent
  std::optional<bool> present;
};

NodeLookup& node_lookup() {
  static NodeLookup* lookup = [] {
    auto* made = new NodeLookup();  // kept until exit
    // A fork copies the mutex: fork only while nobody holds it.
    pthread_atfork([] { node_lookup().mutex.lock(); }, [] { node_lookup().mutex.unlock(); },
                   [] { node_lookup().mutex.unlock(); });
    return made;
  }();
  return *lookup;
}

// Any failure of glob, an unmatched pattern included, counts as no match. `found` starts zeroed,
// so globfree can be called on either outcome.
bool matches_a_file(const std::string& pattern) {
  glob_t found{};
  const bool any = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

}  // namespace

bool gpu_device_node_present() {
  NodeLookup& l = node_lookup();
  std::lock_guard<std::mutex> guard(l.mutex);
  // The file system is consulted once; later calls reuse the answer, so a node that appears
  // afterwards goes unnoticed until replace_gpu_device_nodes clears it.
  if (!l.present) {
    const auto patterns =
        l.patterns.value_or(std::vector<std::string>(kGpuDeviceNodes.begin(), kGpuDeviceNodes.end()));
    l.present = std::any_of(patterns.begin(), patterns.end(), matches_a_file);
  }
  return *l.present;
}

// An absent argument restores the built-in patterns, whereas an empty list matches nothing and
// makes the answer false. Clearing `present` forces the next call to look again.
void replace_gpu_device_nodes(std::optional<std::vector<std::string>> patterns) {
  NodeLookup& l = node_lookup();
  std::lock_guard<std::mutex> guard(l.mutex);
  l.patterns = std::move(patterns);
  l.present.reset();
}

bool adapter_allowed(Device device) {
  if (device == Device::Cpu) return false;
  // Without a GPU device node the adapter could only be a software one, which "auto" refuses: decide
  // before loading the implementation, which costs far more than most calls.
  if (device == Device::Auto && !gpu_device_node_present()) return false;
  const AdapterDescription* a = adapter();
  if (a == nullptr) return false;
  // An explicit Gpu request accepts a software adapter; Auto takes a hardware one only.
  return device == Device::Gpu || !a->software;
}

// ---- contexts ----

Context::Context(wgpu::Device device, wgpu::Queue queue, const AdapterDescription& adapter, DeviceState* state)
    : device_(device), queue_(queue), adapter_(adapter), state_(state) {}

// Clearing both handles makes the moved-from destructor return early, so they are released once.
// state_ is shared by the two objects, which is fine because neither frees it.
Context::Context(Context&& o) noexcept
    : device_(o.device_), queue_(o.queue_), adapter_(std::move(o.adapter_)), state_(o.state_) {
  o.device_ = nullptr;
  o.queue_ = nullptr;
}

Context::~Context() {
  // The device state is not freed: a device-lost callback may still name it.
  if (queue_ == nullptr && device_ == nullptr) return;
  // Handles are released on the GPU thread like all other API calls, the queue before the device
  // it came from.
  run_blocking_on_gpu_thread([&] {
    if (queue_ != nullptr) A().QueueRelease(queue_);
    if (device_ != nullptr) A().DeviceRelease(device_);
  });
}

bool Context::healthy() const { return !state_->lost.load(); }

// Requests a device with the adapter's full limits and returns it only after it has run the
// self-test correctly and its loop budget is known. The checks go from cheap to costly: adapter
// limits, device request, granted limits, then kernels.
std::optional<Context> build_context(const ContextRequest& request) {
  // Pattern shared by the wrappers below: called from another thread, the function posts itself to
  // the GPU thread and returns the given fallback if that thread is unavailable. Nested calls made
  // from there go straight through.
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<Context>{}, [&] { return build_context(request); });
  const Probe* p = probe();
  if (p == nullptr || !context_fits(p->description.limits, request.min_storage_buffers)) return std::nullopt;
  // Plain new, without an owner, because the callbacks registered below keep this address for as
  // long as the implementation may call them.
  auto* state = new DeviceState();
  wgpu::DeviceDescriptor desc;
  desc.label = wgpu::view(request.label);
  desc.required_limits = &p->limits;
  desc.device_lost.mode = wgpu::CallbackMode::AllowSpontaneous;
  desc.device_lost.callback = [](const wgpu::Device*, std::uint32_t, wgpu::StringView, void* u1, void*) {
    static_cast<DeviceState*>(u1)->lost.store(true);
  };
  desc.device_lost.userdata1 = state;
  desc.uncaptured_error.callback = [](const wgpu::Device*, wgpu::ErrorType, wgpu::StringView, void* u1, void*) {
    static_cast<DeviceState*>(u1)->uncaptured.fetch_add(1);
  };
  desc.uncaptured_error.userdata1 = state;
  const wgpu::Device device = await_request<wgpu::Device, wgpu::RequestDeviceStatus>(
      p->instance, [&](const auto& info) { A().AdapterRequestDevice(p->adapter, &desc, info); });
  if (device == nullptr) return std::nullopt;
  AdapterDescription described = p->description;
  WithSlack<wgpu::Limits> limits;
  // Asks what the device was actually granted, since later size checks must go by the device
  // rather than the adapter. No Context owns the device yet, so this failure path releases it by
  // hand.
  if (A().DeviceGetLimits(device, &limits.value) != wgpu::Status::Success) {
    A().DeviceRelease(device);
    return std::nullopt;
  }
  described.limits = to_device_limits(limits.value);
  Context ctx(device, A().DeviceGetQueue(device), described, state);
  // From here ctx owns the device and queue, so each early return releases them through its
  // destructor. The fit is tested again because the granted limits may be lower than the
  // adapter's.
  if (ctx.queue() == nullptr || !context_fits(ctx.limits(), request.min_storage_buffers) || !self_test(ctx))
    return std::nullopt;
  // An adapter that ends loops early raises no error and the kernel still writes its results; the
  // passes compare their loop counts with this budget instead.
  const auto reached = run_loop_probe(ctx, kLoopBudgetProbeTrips);
  // Zero trips from a probe that asked for more means loops do not run usefully, so the device is
  // refused. Otherwise a full count is stored as unbounded and a shorter one as the budget itself:
  // a loop that stopped after 5000 trips gives 5000.
  if (!reached || *reached == 0) return std::nullopt;
  ctx.adapter_.limits.loop_budget = *reached == kLoopBudgetProbeTrips ? kUnboundedLoops : *reached;
  return ctx;
}

// ---- error scopes ----

ErrorScope::ErrorScope(const Context& ctx) : ctx_(&ctx) {
  // Three scopes, because each one catches a single kind of error. open_ stays false when the GPU
  // thread is unavailable, and close() then reports failure without popping anything.
  open_ = run_blocking_on_gpu_thread([&] {
    A().DevicePushErrorScope(ctx.device(), wgpu::ErrorFilter::Validation);
    A().DevicePushErrorScope(ctx.device(), wgpu::ErrorFilter::OutOfMemory);
    A().DevicePushErrorScope(ctx.device(), wgpu::ErrorFilter::Internal);
  });
  uncaptured_at_open_ = ctx.state().uncaptured.load();
}

ErrorScope::~ErrorScope() {
  // Covers early returns: the scopes must be popped, or later errors would land in them instead of
  // in the scope of the call that caused them. The result is dropped here.
  if (open_) close();
}

// True only if nothing went wrong since the scope opened. It answers once; a second call returns
// false, so callers must keep the first result.
bool ErrorScope::close() {
  if (!open_) return false;
  if (!on_gpu_thread()) return on_gpu_thread_or(false, [&] { return close(); });
  // Cleared before the pops, so the destructor cannot pop again, even when the wait below fails.
  open_ = false;
  struct Outcome {
    int pending = 3;
    bool clean = true;
  };
  CallbackState<Outcome> outcome;
  wgpu::CallbackInfo<wgpu::PopErrorScopeCallback> info;
  info.callback = [](wgpu::PopErrorScopeStatus status, wgpu::ErrorType type, wgpu::StringView, void* u1, void*) {
    auto* o = static_cast<Outcome*>(u1);
    o->clean = o->clean && status == wgpu::PopErrorScopeStatus::Success && type == wgpu::ErrorType::NoError;
    --o->pending;
  };
  info.userdata1 = outcome.get();
  // All three pops report into one outcome, and the order of their answers does not matter:
  // `clean` is and-ed and `pending` counts down from 3 to 0.
  for (int k = 0; k < 3; ++k) A().DevicePopErrorScope(ctx_->device(), info);
  const bool waited = outcome.wait(instance(), [&] { return outcome->pending == 0; }, &ctx_->state());
  // Besides the scopes' own answers, the device must still be alive and the uncaptured-error count
  // unchanged. The count belongs to the device, so an error outside these scopes also fails the
  // call.
  return waited && outcome->clean && ctx_->healthy() && ctx_->state().uncaptured.load() == uncaptured_at_open_;
}

// ---- creation wrappers ----

std::vector<std::string> compilation_errors(const Context& ctx, const ShaderModule& module) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::vector<std::string>{"the GPU thread is unavailable"}, [&] { return compilation_errors(ctx, module); });
  struct Outcome {
    bool done = false;
    std::vector<std::string> errors;
  };
  CallbackState<Outcome> outcome;
  wgpu::CallbackInfo<wgpu::CompilationInfoCallback> info;
  info.callback = [](wgpu::CompilationInfoRequestStatus status, const wgpu::CompilationInfo* ci, void* u1, void*) {
    auto* o = static_cast<Outcome*>(u1);
    o->done = true;
    if (status != wgpu::CompilationInfoRequestStatus::Success || ci == nullptr) {
      o->errors.emplace_back("compilation messages unavailable");
      return;
    }
    for (std::size_t k = 0; k < ci->message_count; ++k) {
      const wgpu::CompilationMessage& m = ci->messages[k];
      // Warnings and notes are skipped, so they do not reject a module. Errors read as
      // line:column: text, such as 12:5: followed by the message.
      if (m.type != wgpu::CompilationMessageType::Error) continue;
      o->errors.push_back(std::to_string(m.line_num) + ":" + std::to_string(m.line_pos) + ": " +
                          wgpu::to_string(m.message));
    }
  };
  info.userdata1 = outcome.get();
  A().ShaderModuleGetCompilationInfo(module.get(), info);
  if (!outcome.wait(instance(), [&] { return outcome->done; }, &ctx.state()))
    return {"compilation messages did not arrive"};
  return outcome->errors;
}

std::optional<ShaderModule> create_shader_module(const Context& ctx, std::string_view label, std::string_view wgsl) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<ShaderModule>{}, [&] { return create_shader_module(ctx, label, wgsl); });
  if (wgsl.empty()) return std::nullopt;
  // Opened before the creation call and closed straight after it; the creation wrappers below do
  // the same. Most of them test scope.close() first in the condition, so the pops happen even when
  // the handle is null.
  ErrorScope scope(ctx);
  wgpu::ShaderSourceWGSL source;
  source.chain.s_type = wgpu::SType::ShaderSourceWGSL;
  source.code = wgpu::view(wgsl);
  wgpu::ShaderModuleDescriptor desc;
  desc.next = &source.chain;
  desc.label = wgpu::view(label);
  ShaderModule module = own(A().DeviceCreateShaderModule(ctx.device(), &desc), A().ShaderModuleRelease);
  // The scope is closed before the compilation messages are requested, and they are requested only
  // for a module that exists.
  if (!scope.close() || !module || !compilation_errors(ctx, module).empty()) return std::nullopt;
  return module;
}

std::optional<BindGroupLayout> create_bind_group_layout(const Context& ctx, std::string_view label,
                                                        std::span<const Binding> bindings) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<BindGroupLayout>{}, [&] { return create_bind_group_layout(ctx, label, bindings); });
  // The position in `bindings` is the binding number, so the order must match both the shader's
  // declarations and the buffer order given to create_bind_group.
  std::vector<wgpu::BindGroupLayoutEntry> entries(bindings.size());
  for (std::size_t k = 0; k < bindings.size(); ++k) {
    entries[k].binding = static_cast<std::uint32_t>(k);
    entries[k].visibility = wgpu::kShaderStageCompute;
    entries[k].buffer.type = bindings[k] == Binding::Uniform           ? wgpu::BufferBindingType::Uniform
                             : bindings[k] == Binding::ReadOnlyStorage ? wgpu::BufferBindingType::ReadOnlyStorage
                                                                       : wgpu::BufferBindingType::Storage;
  }
  wgpu::BindGroupLayoutDescriptor desc;
  desc.label = wgpu::view(label);
  desc.entry_count = entries.size();
  desc.entries = entries.data();
  ErrorScope scope(ctx);
  BindGroupLayout layout = own(A().DeviceCreateBindGroupLayout(ctx.device(), &desc), A().BindGroupLayoutRelease);
  if (!scope.close() || !layout) return std::nullopt;
  return layout;
}

std::optional<PipelineLayout> create_pipeline_layout(const Context& ctx, std::string_view label,
                                                     const BindGroupLayout& layout) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<PipelineLayout>{}, [&] { return create_pipeline_layout(ctx, label, layout); });
  const wgpu::BindGroupLayout group = layout.get();
  wgpu::PipelineLayoutDescriptor desc;
  desc.label = wgpu::view(label);
  desc.bind_group_layout_count = 1;
  desc.bind_group_layouts = &group;
  ErrorScope scope(ctx);
  PipelineLayout out = own(A().DeviceCreatePipelineLayout(ctx.device(), &desc), A().PipelineLayoutRelease);
  if (!scope.close() || !out) return std::nullopt;
  return out;
}

std::optional<ComputePipeline> create_compute_pipeline(const Context& ctx, const PipelineLayout& layout,
                                                       const ShaderModule& module, std::string_view entry_point,
                                                       std::string_view label) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<ComputePipeline>{}, [&] { return create_compute_pipeline(ctx, layout, module, entry_point, label); });
  wgpu::ComputePipelineDescriptor desc;
  // An empty label falls back to the entry point's name, so the pipeline can still be told apart
  // in the implementation's messages.
  desc.label = wgpu::view(label.empty() ? entry_point : label);
  desc.layout = layout.get();
  desc.compute.module = module.get();
  desc.compute.entry_point = wgpu::view(entry_point);
  ErrorScope scope(ctx);
  ComputePipeline out = own(A().DeviceCreateComputePipeline(ctx.device(), &desc), A().ComputePipelineRelease);
  if (!scope.close() || !out) return std::nullopt;
  return out;
}

std::optional<BindGroupLayout> bind_group_layout_of(const Context& ctx, const ComputePipeline& pipeline,
                                                    std::uint32_t group) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<BindGroupLayout>{}, [&] { return bind_group_layout_of(ctx, pipeline, group); });
  if (!pipeline) return std::nullopt;
  ErrorScope scope(ctx);
  BindGroupLayout out =
      own(A().ComputePipelineGetBindGroupLayout(pipeline.get(), group), A().BindGroupLayoutRelease);
  if (!scope.close() || !out) return std::nullopt;
  return out;
}

namespace {

std::optional<Buffer> make_buffer(const Context& ctx, std::string_view label, wgpu::Flags usage, std::uint64_t bytes,
                                  std::span<const std::byte> contents) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<Buffer>{}, [&] { return make_buffer(ctx, label, usage, bytes, contents); });
  // The larger of the requested size and the contents is used, so the contents fit. An absent size
  // or one over the device's limit is refused before the API is called.
  const auto size = buffer_bytes(std::max<std::uint64_t>(bytes, contents.size()), 1);
  if (!size || *size > ctx.limits().max_buffer_size) return std::nullopt;
  wgpu::BufferDescriptor desc;
  desc.label = wgpu::view(label);
  desc.usage = usage;
  desc.size = *size;
  // A buffer with contents is created already mapped, so it can be filled at once without a queue
  // write or COPY_DST usage. One without contents is left as created, which WebGPU defines as
  // zeros.
  desc.mapped_at_creation = contents.empty() ? 0 : 1;
  ErrorScope scope(ctx);
  Buffer buffer = own(A().DeviceCreateBuffer(ctx.device(), &desc), A().BufferRelease);
  if (buffer && !contents.empty()) {
    void* mapped = A().BufferGetMappedRange(buffer.get(), 0, static_cast<std::size_t>(*size));
    if (mapped != nullptr) {
      std::memcpy(mapped, contents.data(), contents.size());
      // The size may exceed the contents; the rest is cleared so that it holds defined values.
      // With 5 bytes of contents in an 8-byte buffer, the last 3 become zero.
      std::memset(static_cast<unsigned char*>(mapped) + contents.size(), 0,
                  static_cast<std::size_t>(*size) - contents.size());
    }
    // The buffer must be unmapped before a submission may use it. When mapping failed, the early
    // return leaves popping the scopes to the ErrorScope destructor.
    A().BufferUnmap(buffer.get());
    if (mapped == nullptr) return std::nullopt;
  }
  if (!scope.close() || !buffer) return std::nullopt;
  return buffer;
}

}  // namespace

std::optional<Buffer> create_buffer(const Context& ctx, std::string_view label, wgpu::Flags usage,
                                    std::uint64_t bytes) {
  return make_buffer(ctx, label, usage, bytes, {});
}

std::optional<Buffer> create_buffer_with(const Context& ctx, std::string_view label, wgpu::Flags usage,
                                         std::span<const std::byte> contents) {
  return make_buffer(ctx, label, usage, contents.size(), contents);
}

// Sized for n_floats 4-byte values; absent if the size calculation fails, before any buffer is
// made.
std::optional<Buffer> create_readback(const Context& ctx, std::string_view label, std::size_t n_floats) {
  const auto bytes = buffer_bytes(n_floats, 4);
  if (!bytes) return std::nullopt;
  return create_buffer(ctx, label, usage::kReadback, *bytes);
}

std::optional<BindGroup> create_bind_group(const Context& ctx, std::string_view label, const BindGroupLayout& layout,
                                           std::span<const Buffer* const> buffers) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<BindGroup>{}, [&] { return create_bind_group(ctx, label, layout, buffers); });
  std::vector<wgpu::BindGroupEntry> entries(buffers.size());
  for (std::size_t k = 0; k < buffers.size(); ++k) {
    // A null pointer or an empty buffer fails the whole call, so callers can pass on what they
    // made without a partly bound group resulting. It comes before the scope opens, so there is
    // nothing to pop.
    if (buffers[k] == nullptr || !*buffers[k]) return std::nullopt;
    entries[k].binding = static_cast<std::uint32_t>(k);
    entries[k].buffer = buffers[k]->get();
  }
  wgpu::BindGroupDescriptor desc;
  desc.label = wgpu::view(label);
  desc.layout = layout.get();
  desc.entry_count = entries.size();
  desc.entries = entries.data();
  ErrorScope scope(ctx);
  BindGroup group = own(A().DeviceCreateBindGroup(ctx.device(), &desc), A().BindGroupRelease);
  if (!scope.close() || !group) return std::nullopt;
  return group;
}

std::optional<CommandEncoder> create_encoder(const Context& ctx, std::string_view label) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<CommandEncoder>{}, [&] { return create_encoder(ctx, label); });
  wgpu::LabelledDescriptor desc;
  desc.label = wgpu::view(label);
  ErrorScope scope(ctx);
  CommandEncoder encoder = own(A().DeviceCreateCommandEncoder(ctx.device(), &desc), A().CommandEncoderRelease);
  if (!scope.close() || !encoder) return std::nullopt;
  return encoder;
}

bool record_compute_pass(const Context& ctx, const CommandEncoder& encoder, const ComputePipeline& pipeline,
                         const BindGroup& group, const Groups& groups) {
  if (!on_gpu_thread()) return on_gpu_thread_or(false, [&] { return record_compute_pass(ctx, encoder, pipeline, group, groups); });
  // Each dimension is checked on its own: with a limit of 65535, (65536, 1, 1) is refused although
  // (32768, 2, 1) covers the same number of workgroups.
  for (std::uint32_t g : groups)
    if (g > ctx.limits().max_workgroups_per_dimension) return false;
  wgpu::ComputePassDescriptor desc;
  wgpu::ComputePassEncoder pass = A().CommandEncoderBeginComputePass(encoder.get(), &desc);
  if (pass == nullptr) return false;
  A().ComputePassEncoderSetPipeline(pass, pipeline.get());
  A().ComputePassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
  A().ComputePassEncoderDispatchWorkgroups(pass, groups[0], groups[1], groups[2]);
  A().ComputePassEncoderEnd(pass);
  A().ComputePassEncoderRelease(pass);
  // Encoding errors surface when the encoder is finished, inside submit_and_readback's scope.
  return true;
}

// ---- read-back ----

std::optional<std::vector<float>> read_mapped(const Buffer& buffer) {
  // The buffer must already be mapped for reading. The whole buffer is copied out and then
  // unmapped, so a second call needs a new mapping first.
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<std::vector<float>>{}, [&] { return read_mapped(buffer); });
  const std::uint64_t size = A().BufferGetSize(buffer.get());
  const void* range = A().BufferGetConstMappedRange(buffer.get(), 0, static_cast<std::size_t>(size));
  if (range == nullptr) return std::nullopt;
  std::vector<float> out(static_cast<std::size_t>(size / 4));
  std::memcpy(out.data(), range, out.size() * 4);
  A().BufferUnmap(buffer.get());
  return out;
}

// Takes the encoder by value and uses it up. Appends the copies, submits, waits for the mappings
// and returns one vector per copy, in order. With an empty `copies` it still submits, but there is
// no mapping to wait for and the result is an empty list, not an absent one.
std::optional<std::vector<std::vector<float>>> submit_and_readback(const Context& ctx, CommandEncoder encoder,
                                                                   std::span<const Readback> copies) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<std::vector<std::vector<float>>>{}, [&] { return submit_and_readback(ctx, std::move(encoder), copies); });
  if (!encoder) return std::nullopt;
  for (const Readback& c : copies) {
    if (c.source == nullptr || c.staging == nullptr || !*c.source || !*c.staging) return std::nullopt;
    // Both ends of the copy must hold n values, checked before anything is recorded.
    const auto bytes = buffer_bytes(c.n, 4);
    if (!bytes || *bytes > A().BufferGetSize(c.staging->get()) || *bytes > A().BufferGetSize(c.source->get()))
      return std::nullopt;
  }
  ErrorScope scope(ctx);
  for (const Readback& c : copies)
    A().CommandEncoderCopyBufferToBuffer(encoder.get(), c.source->get(), 0, c.staging->get(), 0,
                                         std::uint64_t{c.n} * 4);
  wgpu::LabelledDescriptor desc;
  wgpu::CommandBuffer commands = A().CommandEncoderFinish(encoder.get(), &desc);
  // A finished encoder cannot be used again, so it is dropped here whether or not finishing gave a
  // command buffer.
  encoder.reset();
  if (commands != nullptr) {
    A().QueueSubmit(ctx.queue(), 1, &commands);
    A().CommandBufferRelease(commands);
  }
  struct Outcome {
    std::size_t pending = 0;
    bool mapped = true;
  };
  CallbackState<Outcome> outcome;
  // Set before the first map request, because a callback may count it down as soon as it is
  // registered.
  outcome->pending = copies.size();
  wgpu::CallbackInfo<wgpu::BufferMapCallback> info;
  info.callback = [](wgpu::MapAsyncStatus status, wgpu::StringView, void* u1, void*) {
    auto* o = static_cast<Outcome*>(u1);
    o->mapped = o->mapped && status == wgpu::MapAsyncStatus::Success;
    --o->pending;
  };
  info.userdata1 = outcome.get();
  // Mapping follows the submission: a buffer that is mapped or being mapped may not be used by a
  // submit, and a map request completes only after the earlier work on that buffer has finished.
  for (const Readback& c : copies)
    A().BufferMapAsync(c.staging->get(), wgpu::kMapModeRead, 0, wgpu::kWholeMapSize, info);
  const bool waited = outcome.wait(instance(), [&] { return outcome->pending == 0; }, &ctx.state());
  // Closed whether or not the wait succeeded, so the scopes are popped before the results are
  // judged together.
  const bool clean = scope.close();
  if (!waited || !clean || commands == nullptr || !outcome->mapped) return std::nullopt;
  std::vector<std::vector<float>> out;
  out.reserve(copies.size());
  for (const Readback& c : copies) {
    auto values = read_mapped(*c.staging);
    if (!values) return std::nullopt;
    // read_mapped returns the whole staging buffer, which may be larger than the copy. With 64
    // floats of staging and n = 10, 40 bytes were copied and the other 54 values are cut off.
    values->resize(c.n);
    out.push_back(std::move(*values));
  }
  return out;
}

// True for an empty span.
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// ---- self-test kernel ----

namespace {

// Uploaded byte for byte as the uniform record, so the field order and the 16-byte size must agree
// with the shader. The padding fills the last 8 bytes.
struct SelfTestParams {
  std::uint32_t n;
  float scale;
  std::uint32_t pad[2];
};

// Runs entry point `entry` of the self-test module over `shape` workgroups with these parameters and
// input, the output starting as `initial`, and reads the whole output back. Absent on any error.
std::optional<std::vector<float>> run_self_test_entry(const Context& ctx, std::string_view entry,
                                                      const SelfTestParams& params, std::span<const float> input,
                                                      std::span<const float> initial, const Groups& shape) {
  if (!on_gpu_thread()) return on_gpu_thread_or(std::optional<std::vector<float>>{}, [&] { return run_self_test_entry(ctx, entry, params, input, initial, shape); });
  // Both storage buffers are checked against the device's binding limits before any object is
  // made.
  if (!LimitCheck(ctx.limits()).storage(input.size()).storage(initial.size()).ok()) return std::nullopt;
  constexpr std::array<Binding, 3> kinds = {Binding::Uniform, Binding::ReadOnlyStorage, Binding::Storage};
  auto layout = create_bind_group_layout(ctx, "ortavel-selftest-layout", kinds);
  if (!layout) return std::nullopt;
  auto pipeline_layout = create_pipeline_layout(ctx, "ortavel-selftest-pipeline-layout", *layout);
  auto module = create_shader_module(ctx, "ortavel-selftest", wgsl_source("gpu/selftest.wgsl"));
  if (!pipeline_layout || !module) return std::nullopt;
  auto pipeline = create_compute_pipeline(ctx, *pipeline_layout, *module, entry);
  auto uniforms = create_buffer_with(ctx, "uniforms", usage::kUniform, std::as_bytes(std::span(&params, 1)));
  auto in = upload(ctx, "input", usage::kStorageIn, input);
  auto out = upload(ctx, "output", usage::kStorageOut, initial);
  auto staging = create_readback(ctx, "output_read", initial.size());
  // Each helper may come back absent, and one test covers them all before the first is
  // dereferenced.
  if (!pipeline || !uniforms || !in || !out || !staging) return std::nullopt;
  // Same order as `kinds` above: uniforms at 0, input at 1, output at 2.
  const std::array<const Buffer*, 3> bound = {&*uniforms, &*in, &*out};
  auto group = create_bind_group(ctx, "ortavel-selftest-bind-group", *layout, bound);
  auto encoder = create_encoder(ctx, "ortavel-selftest");
  if (!group || !encoder || !record_compute_pass(ctx, *encoder, *pipeline, *group, shape)) return std::nullopt;
  const std::array<Readback, 1> copies = {Readback{&*out, &*staging, initial.size()}};
  auto read = submit_and_readback(ctx, std::move(*encoder), copies);
  if (!read) return std::nullopt;
  return std::move((*read)[0]);
}

}  // namespace

std::optional<std::vector<float>> run_self_test_kernel(const Context& ctx, std::span<const float> input, float scale,
                                                       std::uint32_t max_per_dim) {
  // One invocation per input element, rounded up to whole workgroups; the index check keeps the
  // element count within what the shader can address.
  const auto groups = workgroups_for(input.size());
  if (!groups || !LimitCheck(ctx.limits()).index(input.size()).ok()) return std::nullopt;
  const auto shape = dispatch_workgroups_nd(*groups, std::min(max_per_dim, ctx.limits().max_workgroups_per_dimension));
  if (!shape) return std::nullopt;
  // Widened to 64 bits before multiplying, so the product is not cut to 32 bits. For 200 elements
  // in shape (2, 2, 1) it is 2 * 2 * 1 * 64 = 256.
  const std::uint64_t invocations = std::uint64_t{(*shape)[0]} * (*shape)[1] * (*shape)[2] * kWorkgroupSize;
  if (!LimitCheck(ctx.limits()).storage(invocations).index(invocations).ok()) return std::nullopt;
  const SelfTestParams params{static_cast<std::uint32_t>(input.size()), scale, {0, 0}};
  // The output has one slot per invocation, not per element, so that idle invocations can be seen
  // to have left their -1 in place.
  const std::vector<float> initial(static_cast<std::size_t>(invocations), -1.0f);
  return run_self_test_entry(ctx, "main", params, input, initial, *shape);
}

// Returns how many trips a shader loop reached when asked for `trips`. One workgroup runs, and its
// single output starts at -1, so a kernel that wrote nothing fails the range test below instead of
// passing for a count of zero.
std::optional<std::uint32_t> run_loop_probe(const Context& ctx, std::uint32_t trips) {
  if (trips > kLoopProbeMaxTrips) return std::nullopt;
  const SelfTestParams params{trips, 1.0f, {0, 0}};
  const std::vector<float> ones(kWorkgroupSize, 1.0f);
  const std::array<float, 1> initial = {-1.0f};
  const auto out = run_self_test_entry(ctx, "loop_probe", params, ones, initial, Groups{1, 1, 1});
  // An f32 holds every count up to 2^24 exactly.
  if (!out || out->size() != 1) return std::nullopt;
  const float reached = (*out)[0];
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. A fraction is refused as well: 999.5 out of 1000 is not a count. After this the cast is
  // exact.
  if (!(reached >= 0.0f && reached <= static_cast<float>(trips)) || reached != std::floor(reached))
    return std::nullopt;
  return static_cast<std::uint32_t>(reached);
}

}  // namespace ortavel_core::gpu
