/**
 * Capture processor, run on the audio rendering thread. Cuts the microphone
 * into 960-sample (20 ms at 48 kHz) frames of 16-bit samples and posts each
 * whole frame to the UI thread, but only while the transmit gate is open.
 *
 * Self-contained on purpose: it is loaded by path into the capture context's
 * worklet runtime, outside the UI bundle, and may import nothing.
 *
 * Messages in: { transmitting: boolean } sets the gate (anything else is ignored).
 * Messages out: an Int16Array of 960 samples, its storage transferred.
 */
const FRAME_SAMPLES = 960;

class PcmCaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    // Allocated once; the only per-frame allocation is the frame posted out.
    this.buffer = new Float32Array(FRAME_SAMPLES);
    this.filled = 0;
    this.transmitting = false;
    this.port.onmessage = (event) => {
      const data = event.data;
      if (data && typeof data.transmitting === "boolean") {
        this.transmitting = data.transmitting;
        // Never splice the tail of one transmission onto the head of the next.
        this.filled = 0;
      }
    };
  }

  process(inputs) {
    const input = inputs[0];
    const channel = input && input[0];
    // No channel yet while the graph connects; nothing accumulates while gated.
    if (!channel || !this.transmitting) return true;

    let read = 0;
    while (read < channel.length) {
      const count = Math.min(FRAME_SAMPLES - this.filled, channel.length - read);
      this.buffer.set(channel.subarray(read, read + count), this.filled);
      this.filled += count;
      read += count;
      if (this.filled === FRAME_SAMPLES) {
        const frame = new Int16Array(FRAME_SAMPLES);
        for (let i = 0; i < FRAME_SAMPLES; i++) {
          // Clamp first so an over-range sample clips instead of wrapping.
          const s = Math.max(-1, Math.min(1, this.buffer[i]));
          frame[i] = s < 0 ? s * 0x8000 : s * 0x7fff;
        }
        this.port.postMessage(frame, [frame.buffer]);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor("pcm-capture", PcmCaptureProcessor);
