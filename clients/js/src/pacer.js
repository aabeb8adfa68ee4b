// Keeps the frames written within the relay's burst limit: at most `budget`
// frames in any PACING_WINDOW_MS, counted when each frame has been written.

export class Pacer {
  constructor(budget, windowMs) {
    this.budget = budget;
    this.windowMs = windowMs;
    this.times = [];
  }

  /** Milliseconds to wait before the next frame may be written. */
  delay(now = Date.now()) {
    while (this.times.length && this.times[0] <= now - this.windowMs) this.times.shift();
    return this.times.length < this.budget ? 0 : this.times[0] + this.windowMs - now;
  }

  record(now = Date.now()) {
    this.times.push(now);
  }

  /** Frames written in the last `ms` milliseconds. */
  recent(ms, now = Date.now()) {
    return this.times.filter((t) => t > now - ms).length;
  }
}
