# vostrel-relay as a container image: `docker build -t vostrel-relay .`
# (or `podman build --format docker`, which keeps the HEALTHCHECK).
#
# The build stage links the relay, the probe and the ticket minter fully
# statically (the targets *-static of the Release build), so the image holds
# only them and a passwd line: no shell, no package manager, no libraries. See
# deploy/README.md, "Container".

FROM debian:12 AS build
WORKDIR /src
COPY scripts/setup scripts/setup
RUN scripts/setup --build-only && rm -rf /var/lib/apt/lists/*
COPY . .
RUN scripts/setup --build-only release vostrel-relay-static vostrel-relay-probe-static \
        vostrel-relay-ticket-static \
 && mkdir -p /rootfs/etc \
 && strip -o /rootfs/vostrel-relay build/release/static/vostrel-relay \
 && strip -o /rootfs/vostrel-relay-probe build/release/static/vostrel-relay-probe \
 && strip -o /rootfs/vostrel-relay-ticket build/release/static/vostrel-relay-ticket \
 && cp deploy/container/passwd deploy/container/group /rootfs/etc/

# The image. tests/container/ builds this stage alone from the static build's
# executables: keep everything it needs below this line.
FROM scratch AS image
# VERSION is the project's (CMakeLists.txt; the container test checks they
# agree). SOURCE and LICENSES: REPLACE with the published repository and its
# SPDX licence expression.
ARG VERSION=0.1.6
ARG SOURCE=https://example.invalid/vostrel-relay
ARG LICENSES=NOASSERTION
LABEL org.opencontainers.image.title="vostrel-relay" \
      org.opencontainers.image.description="Memory-only relay: WebSocket pairing and webhook triggers, nothing stored or logged" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="${LICENSES}"
COPY --from=build /rootfs/ /
USER 65532:65532
EXPOSE 8787
# The relay handles no signal: as PID 1 it would ignore SIGTERM, and it has
# nothing to drain, so the runtime stops it the way the default action would.
STOPSIGNAL SIGKILL
HEALTHCHECK --interval=30s --timeout=5s --start-period=5s --retries=3 \
    CMD ["/vostrel-relay-probe", "--health", "http://127.0.0.1:8787", "--timeout", "3"]
ENTRYPOINT ["/vostrel-relay"]
# The container's network is its own: listening on all of its addresses is what
# lets the runtime's published port (or a front's container) reach the relay.
CMD ["--listen", "0.0.0.0:8787"]
