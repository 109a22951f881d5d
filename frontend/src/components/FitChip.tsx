import { useEffect, useState } from "react";
import { fitWords, hardware, unlessUnbuilt, type FitVerdict, type SystemCaps } from "../core";

/** This computer as probed once per visit of a page; undefined until known or when it cannot be known. */
export function useHostCaps(): SystemCaps | undefined {
  const [caps, setCaps] = useState<SystemCaps | undefined>(undefined);
  useEffect(() => {
    let live = true;
    unlessUnbuilt(hardware.capabilities()).then(
      (c) => live && setCaps(c),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return caps;
}

/** How a file of `sizeBytes` would run on this computer, in words. Nothing while unknown. */
export function FitChip({ sizeBytes, caps, name }: { sizeBytes: number; caps: SystemCaps | undefined; name: string }) {
  const [verdict, setVerdict] = useState<FitVerdict | undefined>(undefined);
  useEffect(() => {
    if (!caps || !Number.isSafeInteger(sizeBytes) || sizeBytes <= 0) return;
    let live = true;
    unlessUnbuilt(hardware.classifyFit(sizeBytes, caps)).then(
      (v) => live && setVerdict(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [sizeBytes, caps]);
  if (!verdict) return null;
  return (
    <span className={`fit-chip fit-chip--${verdict.fit}`} aria-label={`Fit of ${name}`}>
      {fitWords(verdict)}
    </span>
  );
}
