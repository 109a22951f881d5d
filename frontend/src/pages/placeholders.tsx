import { Placeholder } from "../components/Page";

export function ImagesPage() {
  return (
    <Placeholder
      title="Images"
      lead="Local image generation for your phones."
      items={[
        "Image models and LoRAs with their fit on this GPU.",
        "Per-model defaults and overrides.",
        "Curated models, catalog search and installs.",
        "The image runner, PhotoMaker and the Flux companion files.",
      ]}
    />
  );
}
