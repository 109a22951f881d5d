import { useEffect, useRef } from "react";
import QRCode from "qrcode";

const MARGIN = 4; // modules of white around the code, as scanners expect
const TARGET_PX = 264;

/** The modules of the QR code for `text`: size and a dark/light lookup. */
export function qrModules(text: string): { size: number; dark: (row: number, col: number) => boolean } {
  const { modules } = QRCode.create(text, { errorCorrectionLevel: "M" });
  return { size: modules.size, dark: (r, c) => Boolean(modules.get(r, c)) };
}

/**
 * The code drawn on a canvas with whole pixels per module, dark on white with a white margin, in every
 * theme: a scanner needs the contrast and the quiet zone.
 */
export function QrCode({ text, label }: { text: string; label: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const { size, dark } = qrModules(text);
  const total = size + 2 * MARGIN;
  const scale = Math.max(2, Math.floor(TARGET_PX / total));
  const px = total * scale;

  useEffect(() => {
    const ctx = canvas.current?.getContext("2d");
    if (!ctx) return;
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, px, px);
    ctx.fillStyle = "#000000";
    for (let r = 0; r < size; r++)
      for (let c = 0; c < size; c++) if (dark(r, c)) ctx.fillRect((c + MARGIN) * scale, (r + MARGIN) * scale, scale, scale);
  });

  return (
    <canvas
      ref={canvas}
      className="qr"
      width={px}
      height={px}
      role="img"
      aria-label={label}
      data-modules={size}
      style={{ width: px, height: px, imageRendering: "pixelated" }}
    />
  );
}
