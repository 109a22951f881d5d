import { Placeholder } from "../components/Page";

export function HomePage() {
  return (
    <Placeholder
      title="Home"
      lead="Your private AI server at a glance."
      items={[
        "The model engine: its stage, load progress and the active model.",
        "Your phones: the link state and who is connected, with a button to pair.",
        "This computer: free memory, GPU memory and headroom.",
        "Live use: tokens per second and context used while a phone chats.",
        "Today: chats, tokens served and speeds.",
        "Images: the active image model and whether it is warm.",
      ]}
    />
  );
}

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

export function DiagnosticsPage() {
  return (
    <Placeholder
      title="Diagnostics"
      lead="What to look at when something isn't right."
      items={[
        "A short report, engine checks, disk space and start-up checks.",
        "Copy the full diagnostics for a support request.",
        "Open the logs and data folders.",
      ]}
    />
  );
}
