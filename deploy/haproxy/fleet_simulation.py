#!/usr/bin/python3
"""Refused rooms against fleet load, for a fleet that hashes rooms to instances
(sharded.cfg, and nginx's and Caddy's sharded files) and for one that packs them
(packing.cfg), and the fleet sizes that keep refusals under a target.

Usage: fleet_simulation.py [--instances N] [--arrivals K] [--seed S] [--size ROOMS...]

Rooms arrive at random (a Poisson stream) and live a random time (exponential,
mean 1); load is the mean number of rooms alive over the fleet's nominal
capacity (instances x rooms per instance: 4 channel, 8 rpc). Each instance
refuses a room when it already holds its capacity.
  hash     the room's instance is fixed by its id (uniform over the fleet);
           refused when that one instance is full
  packing  packing.cfg's rules: the instance with the fewest connections
           (a room has two), ties broken at random; an instance that is full
           answers 503 and the handshake is tried on the next least loaded,
           up to 3 more times; refused only when all tried were full
Alongside, the Erlang B loss, which both cases follow: one instance of
capacity c under its share of the load (hash), and the whole fleet as one
pool of N x c (packing). Sizes come from the Erlang B formula.
"""
import argparse
import heapq
import random

CAPACITIES = {"channel": 4, "rpc": 8}
LOADS = (0.25, 0.50, 0.75, 0.80, 0.90)
RETRIES = 3  # packing.cfg: retries 3, option redispatch 1
TARGET = 0.01  # refusals


def erlang_b(servers, offered):
    """Probability that an arrival finds all `servers` busy under `offered` erlangs."""
    loss = 1.0
    for k in range(1, servers + 1):
        loss = offered * loss / (k + offered * loss)
    return loss


def simulate(policy, instances, capacity, load, arrivals, rng):
    rate = load * instances * capacity  # arrivals per unit of mean lifetime
    held = [0] * instances
    departures = []  # (time, instance)
    now, refused = 0.0, 0
    for _ in range(arrivals):
        now += rng.expovariate(rate)
        while departures and departures[0][0] <= now:
            held[heapq.heappop(departures)[1]] -= 1
        if policy == "hash":
            chosen = rng.randrange(instances)
            placed = chosen if held[chosen] < capacity else None
        else:
            placed = None
            order = sorted(range(instances), key=lambda i: (held[i], rng.random()))
            for chosen in order[:1 + RETRIES]:
                if held[chosen] < capacity:
                    placed = chosen
                    break
        if placed is None:
            refused += 1
            continue
        held[placed] += 1
        heapq.heappush(departures, (now + rng.expovariate(1.0), placed))
    return refused / arrivals


def hashed_instances(rooms, capacity):
    """Fewest instances for `rooms` on average with hashing at TARGET refusals."""
    instances = 1
    while erlang_b(capacity, rooms / instances) > TARGET:
        instances += 1
    return instances


def packed_instances(rooms, capacity):
    instances = 1
    while erlang_b(instances * capacity, rooms) > TARGET:
        instances += 1
    return instances


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--instances", type=int, default=200)
    parser.add_argument("--arrivals", type=int, default=50_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size", type=int, nargs="*", default=[10, 50, 100, 500, 1000, 5000])
    args = parser.parse_args()
    rng = random.Random(args.seed)

    print(f"Refused rooms, {args.instances} instances, {args.arrivals} arrivals per cell "
          f"(simulated / Erlang B)")
    print(f"{'load':>6} | " + " | ".join(f"{e + ' hash':<15} | {e + ' packing':<15}"
                                           for e in CAPACITIES))
    for load in LOADS:
        cells = []
        for capacity in CAPACITIES.values():
            hashed = simulate("hash", args.instances, capacity, load, args.arrivals, rng)
            packed = simulate("packing", args.instances, capacity, load, args.arrivals, rng)
            cells.append(f"{hashed:6.2%} / {erlang_b(capacity, load * capacity):6.2%}")
            pool = args.instances * capacity
            cells.append(f"{packed:6.2%} / {erlang_b(pool, load * pool):6.2%}")
        print(f"{load:6.0%} | " + " | ".join(cells))

    print(f"\nInstances for a mean number of concurrent rooms at {TARGET:.0%} refusals")
    print(f"{'rooms':>6} | " + " | ".join(f"{e} hash | {e} packing" for e in CAPACITIES))
    for rooms in args.size:
        cells = []
        for endpoint, capacity in CAPACITIES.items():
            cells.append(f"{hashed_instances(rooms, capacity):>{len(endpoint) + 5}}")
            cells.append(f"{packed_instances(rooms, capacity):>{len(endpoint) + 8}}")
        print(f"{rooms:>6} | " + " | ".join(cells))


if __name__ == "__main__":
    main()
