"""The page benchmark's progress phase: the launcher's page while a real download sends progress.

A returning player's launcher (a test build with --automation, pointed at the tests' fault
server by `page_download_services`) downloads one game file served at a fixed rate. Over a
stretch of that download it takes the CPU of the window's processes (as the rest phase does),
and in the page it counts the `global_download_progress` events received, the redraws of the
status area and the most redraws that fell into one animation frame (the page draws at most
once per frame, however many events arrive). Three cases: the native side's own rate (a progress
event every 500 ms), flooded (the download's timings scaled down so that its progress monitor
ticks every 12.5 ms, faster than frames come), and the native rate on a slow line (an eighth of
the bytes per second, so that each event moves the bar by a fraction of a pixel, as a download of
many gigabytes does).

Used by page_bench.py, whose helpers (`bench`) it takes: environment, Driver, process lookups.
"""

import json
import subprocess
import time

# Each case: its name, the download's time scale and the bytes per second served.
# Flooded: the monitor ticks every 12.5 ms; its stall watch (scaled too) still allows 3 s
# without a byte, which a loaded machine needs. A slow line: each event moves the bar by a
# fraction of a pixel, as a large game download does on most lines.
FILE_SIZE = 96 * 1024 * 1024
SERVE_RATE = 2 * 1024 * 1024  # the download outlasts any stretch measured
RATES = (("every 500 ms", 1.0, SERVE_RATE), ("flooded", 0.025, SERVE_RATE),
         ("slow line", 1.0, SERVE_RATE // 8))
START_LIMIT = 120.0

RETURNING_PLAYER = """
localStorage.setItem('isFirstLaunch', 'false');
localStorage.setItem('authKey', 'bench-auth-key');
localStorage.setItem('userName', 'Bench');
localStorage.setItem('userNo', '42');
localStorage.setItem('characterCount', '1');
localStorage.setItem('kavo_accounts', JSON.stringify([{userNo: '42', userName: 'Bench',
    credentials: null, lastUsed: 1, authMethod: 'oauth', provider: 'discord'}]));
setTimeout(() => location.reload(), 0);
return 1;
"""

# Counts, from now on, the progress events the page receives and its redraws, and the most
# redraws in one frame. A redraw writes the status area in one animation-frame callback, so its
# changes reach a mutation observer as one batch (a redraw that changes nothing is not seen;
# while a download runs every redraw changes the figures). Frames are told apart by the
# document timeline's time, which is the same for every callback of one frame.
INSTALL_PROBE = """
const probe = {events: 0, redraws: 0, worst: 0, frame: null, inFrame: 0};
new MutationObserver(function () {
  const frame = document.timeline.currentTime;
  probe.inFrame = frame === probe.frame ? probe.inFrame + 1 : 1;
  probe.frame = frame;
  probe.worst = Math.max(probe.worst, probe.inFrame);
  probe.redraws += 1;
}).observe(document.getElementById('home-status-area'),
    {subtree: true, childList: true, characterData: true, attributes: true});
window.__KAVO__.listen('global_download_progress', function () {
  probe.events += 1;
});
// What moves for the events: every transition or animation that starts, by element, and the
// frames its timing can draw (a steps() timing draws one frame per step, any other up to one
// per display frame; a step at the start is drawn in the frame that starts the move, with the
// texts of its event, and costs no frame of its own).
probe.moves = {};
const noteMove = (event) => {
  const target = event.target;
  const name = `${event.propertyName || event.animationName} on ${target.id || target.className}`;
  const timing = getComputedStyle(target).transitionTimingFunction;
  const steps = /^steps\((\d+)(, *(jump-)?start)?/.exec(timing);
  const move = probe.moves[name] || (probe.moves[name] = {count: 0, stepped: 0, steps: 0,
      atStart: 0});
  move.count += 1;
  if (steps) {
    move.stepped += 1;
    move.steps += Number(steps[1]);
    if (steps[2]) move.atStart += 1;
  }
};
document.addEventListener('transitionrun', noteMove);
document.addEventListener('animationstart', noteMove);
window.__benchProbe = probe;
return 1;
"""

READ_PROBE = "const p = window.__benchProbe; return [p.events, p.redraws, p.worst, p.moves];"

DOWNLOADING = """
const state = window.App && window.App.state;
return Boolean(state) && state.currentUpdateMode === 'download' && state.downloadedSize > 0;
"""

# The download runs and the page's start is over: the scripts it loads once its first page has
# been drawn have run (particles.js is the last), so the stretch measures the progress alone.
DOWNLOADING_SETTLED = DOWNLOADING.replace(
    "return ", "return typeof window.particlesJS === 'function' && ", 1)

SETTLED_START = """
const modal = document.getElementById('loading-modal');
return Boolean(document.getElementById('home-page')) && Boolean(modal) &&
    modal.classList.contains('hidden');
"""


def run_script(driver, session, script):
    return driver.call("POST", f"/session/{session}/execute/sync", {"script": script, "args": []})


def wait_for(driver, session, script, what):
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        if run_script(driver, session, script) is True:
            return
        time.sleep(0.1)
    raise RuntimeError(f"the launcher never reached {what}")


def start_services(services_exe, env, rate):
    # It serves until its standard input closes.
    services = subprocess.Popen(
        [services_exe, "--size", str(FILE_SIZE), "--rate", str(rate)], env=env,
        start_new_session=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = services.stdout.readline().decode()
    if not line:
        raise RuntimeError("page_download_services did not start")
    return services, json.loads(line)


def one_rate(bench, driver, launcher, switches, time_scale, seconds):
    options = {"binary": launcher,
               "args": ["--automation", *switches, "--time-scale", str(time_scale)]}
    session = driver.call("POST", "/session", {
        "capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}})
    if not isinstance(session, dict) or "sessionId" not in session:
        raise RuntimeError(f"no driver session: {session}")
    session = session["sessionId"]
    try:
        pid = bench.find_child(driver.process.pid, "kavo-launcher", 30)
        wait_for(driver, session, SETTLED_START, "its first start")
        run_script(driver, session, RETURNING_PLAYER)
        time.sleep(1)  # the reload
        wait_for(driver, session, DOWNLOADING_SETTLED, "a running download")
        run_script(driver, session, INSTALL_PROBE)
        tree = bench.process_tree(pid)
        before = {member: bench.cpu_ticks(member) for member in tree}
        time.sleep(seconds)
        used = {member: (bench.cpu_ticks(member) - ticks) / bench.CLOCK_TICKS / seconds * 100
                for member, ticks in before.items()}
        events, redraws, worst, moves = run_script(driver, session, READ_PROBE)
        still = run_script(driver, session, DOWNLOADING)
        return {
            "cpu": {bench.name_of(member): share for member, share in used.items()},
            "events": events / seconds,
            "redraws": redraws / seconds,
            "worst": worst,
            "moves": moves,
            "downloading": still is True,
        }
    finally:
        driver.call("DELETE", f"/session/{session}")


def measure(bench, args, display, work, mode):
    """Prints the phase's lines; answers the CPU of the window's processes at the native side's
    own rate (in % of one core), the same flooded against it (the cost of events at full rate)
    and the most redraws seen in one animation frame."""
    home = work / mode / "progress-home"
    env = bench.environment(display, home, mode)
    settings = home / "config" / "BrightfoldData" / "Quellmoor" / "kavo_config.ini"
    settings.parent.mkdir(parents=True, exist_ok=True)
    driver = bench.Driver(env, work / "driver.log")
    results = []
    try:
        for number, (name, time_scale, rate) in enumerate(RATES):
            game = work / mode / f"progress-game-{number}"
            game.mkdir(parents=True, exist_ok=True)
            settings.write_text(f"[game]\r\nlang=EUR\r\npath={game}\r\n")
            services, served = start_services(args.services, env, rate)
            try:
                seen = one_rate(bench, driver, args.launcher, served["switches"], time_scale,
                                args.progress)
            finally:
                # With its input closed it ends by itself and removes its folders (the test CA
                # and the served files); ending its group at once would leave them behind.
                services.stdin.close()
                try:
                    services.wait(60)
                except subprocess.TimeoutExpired:
                    pass
                bench.stop_group(services)
            results.append((name, seen))
    finally:
        driver.close()
    bench.log(f"  a download's progress, over {args.progress:.0f} s of it "
              f"(CPU in % of one core):")
    for name, seen in results:
        cpu = " + ".join(f"{process} {share:.2f}" for process, share in seen["cpu"].items())
        note = "" if seen["downloading"] else "  (the download ended early: numbers too low)"
        bench.log(f"    {name:12} {seen['events']:6.1f} events/s, {seen['redraws']:5.1f} "
                  f"redraws/s, at most {seen['worst']} redraw(s) in one frame "
                  f"(target 1: {'met' if seen['worst'] <= 1 else 'NOT met'}); "
                  f"CPU {sum(seen['cpu'].values()):6.2f} % ({cpu}){note}")
        for name, move in sorted(seen["moves"].items()):
            stepped = move["stepped"]
            shape = (f"{stepped} in steps, {move['steps'] / stepped:.1f} frames each, "
                     f"{move.get('atStart', 0)} with the first step drawn with the texts"
                     if stepped else "all eased")
            bench.log(f"    {'':12}   moved: {name}, {move['count'] / args.progress:.1f}/s "
                      f"({shape})")
    own_rate, flooded, slow = (sum(seen["cpu"].values()) for _, seen in results)
    return {
        "own_rate": own_rate,
        "slow": slow,
        "cpu": flooded / own_rate if own_rate > 0 else float("inf"),
        "worst": max(seen["worst"] for _, seen in results),
    }
