import { Placeholder } from "../components/Page";

export function DiscoverPage() {
  return (
    <Placeholder
      title="Discover"
      lead="Find language models that fit this computer."
      items={[
        "Recommended models sorted by how well they fit your hardware.",
        "Trending models and search on the model hub.",
        "A repository view with its README, GGUF files, sizes and fit, and Install.",
      ]}
    />
  );
}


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
