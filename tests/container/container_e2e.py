#!/usr/bin/python3
"""The container image, built with podman from the static executables and run with
every restriction a runtime offers, checked by the probe directly and through
the shipped nginx front.

Usage: container_e2e.py RELAY_STATIC PROBE_STATIC TICKET_STATIC SOURCE_DIR VERSION

The image is the Dockerfile's final stage (`FROM scratch AS image`) as written,
with only its COPY from the build stage pointed at the fully static
executables (the relay, the probe and the ticket minter), so it is built in seconds and needs no base image. It runs
read-only, with no capabilities, no-new-privileges, a memory limit and its
port published on loopback; the checks:

- the image's user, labels (the version is the project's) and stop signal;
- the process runs as uid 65532, no capabilities, NoNewPrivs;
- the image's HEALTHCHECK (the probe's --health, run inside) passes;
- the probe through the published port, idle pairs included, passes;
- the probe through nginx/relay.conf in front of the published port passes.

Image size and the relay's resident memory (at rest and after the probe) are
printed. Podman runs with runc and a containers.conf that sets no ulimits
(crun cannot set them on every machine); exit 77 when podman cannot run a
container here at all (not root, no usable runtime), saying why.
"""
import os
import secrets
import shutil
import subprocess
import sys
import time

from relay_testing.checks import CheckFailed, Skip, check
from relay_testing.fronts import substitute
from relay_testing.measure import rss_kib, status_fields
from relay_testing.nginx import Nginx
from relay_testing.probe import check_probe
from relay_testing.processes import START_LIMIT, free_port
from relay_testing.workspace import Environment, run_in_workspace

PODMAN = "/usr/bin/podman"
RUNC = "/usr/bin/runc"
STAGE_COPY = r"^COPY --from=build /rootfs/ /$"
MEMORY_LIMIT = "512m"  # the relay at rest and under the probe holds far less
USER = "65532:65532"
PODMAN_LIMIT = 120.0  # seconds for one podman command


class Podman:
    def __init__(self, work):
        config = os.path.join(work, "containers.conf")
        with open(config, "w") as f:
            f.write("[containers]\ndefault_ulimits = []\n")
        self.env = dict(os.environ, CONTAINERS_CONF=config)

    def run(self, *args, check_status=True):
        result = subprocess.run([PODMAN, "--runtime", RUNC, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=PODMAN_LIMIT, env=self.env)
        output = (result.stdout + result.stderr).decode(errors="replace")
        check(not check_status or result.returncode == 0,
              f"podman {' '.join(args)}: exit {result.returncode}\n{output}")
        return result.returncode, result.stdout.decode(errors="replace").strip(), output


def final_stage(dockerfile):
    """The Dockerfile's image stage, copying the executables from the context."""
    with open(dockerfile) as f:
        text = f.read()
    start = text.find("\nFROM scratch AS image\n")
    check(start >= 0, "Dockerfile: no `FROM scratch AS image` stage")
    stage = text[start + 1:]
    check("\nFROM " not in stage, "Dockerfile: a stage after the image stage")
    return substitute(stage, STAGE_COPY, "COPY rootfs/ /", 1, "COPY of the build stage's rootfs")


def make_context(work, built, source):
    """rootfs/ as the build stage makes it: stripped executables, passwd and group."""
    context = os.path.join(work, "context")
    etc = os.path.join(context, "rootfs", "etc")
    os.makedirs(etc)
    for name, executable in zip(("vostrel-relay", "vostrel-relay-probe", "vostrel-relay-ticket"),
                                built):
        target = os.path.join(context, "rootfs", name)
        subprocess.run(["strip", "-o", target, executable], check=True, timeout=60)
    for name in ("passwd", "group"):
        shutil.copy(os.path.join(source, "deploy", "container", name), etc)
    with open(os.path.join(context, "Containerfile"), "w") as f:
        f.write(final_stage(os.path.join(source, "Dockerfile")))
    return context


def wait_ready(podman, name):
    """Waits for the relay's ready line in the container's log."""
    deadline = time.monotonic() + START_LIMIT
    output = ""
    while time.monotonic() < deadline:
        _, running, _ = podman.run("inspect", "-f", "{{.State.Running}}", name)
        _, _, output = podman.run("logs", name)
        if "vostrel relay ready" in output:
            return
        if running != "true":
            break
        time.sleep(0.1)
    raise CheckFailed(f"the relay in the container did not come up: {output}")


def check_image(podman, tag, version):
    _, config, _ = podman.run(
        "image", "inspect", "-f",
        "{{.Config.User}}|{{.Config.StopSignal}}|{{index .Labels \"org.opencontainers.image."
        "version\"}}|{{.Size}}", tag)
    user, stop_signal, label, size = config.split("|")
    check(user == USER, f"image user {user!r}, expected {USER}")
    check(stop_signal == "SIGKILL", f"image stop signal {stop_signal!r}")
    check(label == version, f"image version label {label!r}, the project's is {version}")
    print(f"image size: {int(size) / 1e6:.1f} MB")


def check_process(pid):
    fields = status_fields(pid)
    check(fields["Uid"].split()[0] == "65532", f"relay runs as uid {fields['Uid']}")
    check(int(fields["CapEff"], 16) == 0 and int(fields["CapBnd"], 16) == 0,
          f"capabilities left: {fields['CapEff']} (bounding {fields['CapBnd']})")
    check(fields["NoNewPrivs"] == "1", "NoNewPrivs is not set")


async def run(work, processes, build, source, version, probe):
    if os.geteuid() != 0:
        raise Skip("podman runs containers here as root only (no subordinate ids for rootless)")
    podman = Podman(work)
    status, _, output = podman.run("info", check_status=False)
    if status != 0:
        raise Skip(f"podman cannot run here: {output[-500:]}")

    suffix = secrets.token_hex(4)
    tag, name = f"localhost/vostrel-relay-test:{suffix}", f"vostrel-relay-test-{suffix}"
    context = make_context(work, build, source)
    try:
        # One image and no intermediate ones, so that removing the tag leaves nothing.
        podman.run("build", "--format", "docker", "--pull=never", "--layers=false", "-t", tag,
                   context)
        check_image(podman, tag, version)
        # The ticket minter runs in the image too (docker run --entrypoint).
        status, out, output = podman.run("run", "--rm", "--entrypoint", "/vostrel-relay-ticket",
                                         tag, "--version", check_status=False)
        check(status == 0 and version in out, f"the image's ticket minter: {output}")
        port = free_port()
        podman.run("run", "-d", "--name", name, "--read-only", "--cap-drop=ALL",
                   "--security-opt=no-new-privileges", f"--memory={MEMORY_LIMIT}",
                   "-p", f"127.0.0.1:{port}:8787", tag)
        wait_ready(podman, name)
        _, pid, _ = podman.run("inspect", "-f", "{{.State.Pid}}", name)
        check_process(pid)
        time.sleep(1.0)
        at_rest = rss_kib(pid)

        status, _, output = podman.run("healthcheck", "run", name, check_status=False)
        check(status == 0, f"the image's HEALTHCHECK failed: {output}")

        env = Environment(None, os.path.join(source, "deploy"), work, processes, probe)
        result = subprocess.run([probe, f"http://127.0.0.1:{port}", "--timeout", "5", "--idle",
                                 "2"], stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
        report = result.stdout.decode(errors="replace")
        print(report, end="")
        check(result.returncode == 0, f"the probe through the published port failed:\n{report}"
              f"{result.stderr.decode(errors='replace')}")

        front = Nginx(processes, work, os.path.join(source, "deploy", "nginx", "relay.conf"),
                      [port], env.cert, env.key)
        front.syntax_check()
        await front.start(env.tls)
        check_probe(env, front.port)
        front.stop()
        print(f"relay resident memory: {at_rest} KiB at rest, {rss_kib(pid)} KiB after "
              f"the probes (limit {MEMORY_LIMIT})")
    finally:
        podman.run("rm", "-f", "-t", "0", name, check_status=False)
        podman.run("rmi", "-f", tag, check_status=False)


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    build = tuple(os.path.abspath(path) for path in argv[1:4])
    source, version = os.path.abspath(argv[4]), argv[5]
    probe = build[1]

    async def scenario(work, processes):
        await run(work, processes, build, source, version, probe)

    status = run_in_workspace("container", scenario, [PODMAN, RUNC, Nginx.program, probe],
                              mode=0o755)
    if status == 0:
        print("container: every check passed")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
