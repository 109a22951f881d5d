import { command } from "./commands";
import { runnerStatus, unlessUnbuilt } from "./status";

export type ImageModelKind = "stable_diffusion" | "stable_diffusion_xl" | "flux" | "other";
export type ImageWarmState = "idle" | "warming" | "warm";

/** What a generation with a model starts from; also a model's own saved defaults. */
export interface ImageDefaults {
  width: number;
  height: number;
  steps: number;
  cfg_scale: number;
  sampler: string;
  scheduler: string;
  negative_prompt?: string | null;
}

/** One installed image model as `list_image_models` gives it. */
export interface ImageModelInfo {
  id: string;
  name: string;
  kind: ImageModelKind;
  format: string;
  size_bytes: number;
  active: boolean;
  base_model?: string;
  recommended_width?: number;
  recommended_height?: number;
  recommended_negative_prompt?: string;
  civitai_model_id?: number;
  civitai_version_id?: number;
  civitai_model_name?: string;
  user_defaults?: ImageDefaults;
  effective_defaults: ImageDefaults;
  requires_flux_companions: boolean;
}

/** One installed LoRA as `list_image_loras` and `list_compatible_loras` give it. */
export interface LoraInfo {
  id: string;
  name: string;
  format: string;
  size_bytes: number;
  base_model?: string;
  civitai_model_name?: string;
  active: boolean;
  weight: number;
  trigger_words?: string[];
  description_excerpt?: string;
}

export type FitTier = "fits" | "tight" | "too_big" | "unknown";

export interface ImageModelFit {
  id: string;
  image_footprint_mib: number;
  llm_footprint_mib: number;
  total_vram_mib: number | null;
  tier: FitTier;
  /** Only with "too_big": what the language model may use beside this image model. */
  max_llm_mib?: number;
}

export interface FitReport {
  models: ImageModelFit[];
  total_vram_mib: number | null;
  active_llm_footprint_mib: number;
  /** Left out when no language model is active or it has no name. */
  active_llm_name?: string;
  gpu_active: boolean;
}

export interface ImageLimits {
  min_width: number;
  max_width: number;
  width_multiple: number;
  min_height: number;
  max_height: number;
  height_multiple: number;
  min_steps: number;
  max_steps: number;
  min_cfg_scale: number;
  max_cfg_scale: number;
  max_loras: number;
  min_lora_weight: number;
  max_lora_weight: number;
  max_prompt_chars: number;
}

export interface ImageRunnerStatus {
  installed: boolean;
  path: string | null;
  source?: string;
  image_model_warm?: boolean;
  image_warm_state: ImageWarmState;
}

export interface ImageCapabilities {
  engine_available: boolean;
  model_kinds: string[];
  supports_lora: boolean;
  samplers: string[];
  schedulers: string[];
  limits: ImageLimits;
  defaults: ImageDefaults;
  runner?: ImageRunnerStatus;
  [key: string]: unknown;
}

export interface LoraStackEntry {
  lora_id: string;
  strength: number;
}

/** A model's overrides; every key may be missing (unset). */
export interface ImageOverrides {
  sampler?: string;
  steps?: number;
  cfg_scale?: number;
  vae_override?: string;
  clip_skip?: number;
  width?: number;
  height?: number;
  negative_prompt?: string;
  lora_stacks?: LoraStackEntry[];
}

export interface CompatibleVae {
  id: string;
  label: string;
}

export interface CuratedImage {
  id: string;
  display_name: string;
  family: ImageModelKind;
  /** "civitai://<versionId>/<fileId>". */
  asset_ref: string;
  size_bytes: number;
  min_vram_gb: number;
  description: string;
  license?: string | null;
  civitai_model_id?: number;
  thumbnail_url?: string;
  category_arch?: string;
}

export interface LoraSidecar {
  civitai_model_id: number;
  civitai_version_id: number;
  base_arch: string;
  trigger_words: string[];
  sample_prompts: string[];
  description: string;
  tags: string[];
  model_name: string;
}

export interface LoraBinding {
  id: string;
  weight: number;
}

export interface PhotoMakerStatus {
  installed: boolean;
  supported: boolean;
  active_family_sdxl: boolean;
}

export interface FluxStatus {
  vae_installed: boolean;
  clip_l_installed: boolean;
  t5xxl_installed: boolean;
  total_missing_bytes: number;
  has_flux_unet_only_model: boolean;
}

export interface CivitaiSearchHit {
  id: number;
  name: string;
  type: string;
  creator: string | null;
  downloads: number;
  rating: number | null;
  primary_thumb_url: string | null;
  nsfw_level: number;
}

export interface CivitaiFile {
  id: number;
  name: string;
  size_bytes: number;
  sha256_hex?: string | null;
  download_url?: string;
  type: string;
  format?: string | null;
  /** The window's answers only: the kinds the file is already installed as on this computer. */
  installed_as?: CatalogKind[];
}

export interface CivitaiImage {
  url: string;
  width?: number | null;
  height?: number | null;
  nsfw: boolean;
}

export interface CivitaiVersion {
  id: number;
  model_id?: number;
  name: string;
  base_model: string | null;
  files: CivitaiFile[];
  images: CivitaiImage[];
  model_name?: string;
  trained_words?: string[];
  [key: string]: unknown;
}

export interface CivitaiModelDetails {
  id: number;
  name: string;
  /** HTML as the catalog sends it. */
  description: string | null;
  type: string;
  tags: string[];
  creator: string | null;
  versions: CivitaiVersion[];
  [key: string]: unknown;
}

export type CatalogKind = "model" | "lora";
export type CatalogSort = "downloads" | "likes" | "last_modified";
export const CATALOG_SORTS: readonly { value: CatalogSort; label: string }[] = [
  { value: "downloads", label: "Most downloaded" },
  { value: "likes", label: "Most liked" },
  { value: "last_modified", label: "Recently updated" },
];
/** The catalog's base-model labels for the families this app runs. */
export const CATALOG_BASE_MODELS: readonly string[] = ["SD 1.5", "SDXL 1.0", "Pony", "Illustrious", "Flux.1 D", "Flux.1 S"];

/** "civitai://<versionId>/<fileId>" as its two numbers; undefined for any other text. */
export function parseAssetRef(ref: string): { versionId: number; fileId: number } | undefined {
  const m = /^civitai:\/\/(\d{1,15})\/(\d{1,15})$/.exec(ref);
  if (!m) return undefined;
  return { versionId: Number(m[1]), fileId: Number(m[2]) };
}

/** The id a catalog install's events carry. */
export function catalogInstallId(versionId: number, fileId: number): string {
  return `civitai-${versionId}-${fileId}`;
}

// Where catalog pictures may come from; the page's content policy admits no other host.
const IMAGE_HOSTS = /^(?:[a-z0-9-]+\.)+civitai\.com$/;

/** The address to show a catalog picture from, or undefined when it must be replaced by a placeholder. */
export function admittedImageUrl(url: string | null | undefined): string | undefined {
  if (typeof url !== "string" || url === "") return undefined;
  if (/^data:image\//i.test(url)) return url;
  try {
    const u = new URL(url);
    if (u.protocol !== "https:" || u.username !== "" || u.password !== "" || u.port !== "") return undefined;
    return IMAGE_HOSTS.test(u.hostname) ? u.href : undefined;
  } catch {
    return undefined;
  }
}

/**
 * The readable text of catalog HTML: parsed into a detached document (no scripts run, no pictures load)
 * and read as text, so nothing of it ever becomes markup on the page.
 */
export function htmlToText(html: string | null | undefined): string {
  if (!html) return "";
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const hidden of doc.querySelectorAll("script, style, template, noscript")) hidden.remove();
  for (const br of doc.querySelectorAll("br")) br.replaceWith("\n");
  for (const block of doc.querySelectorAll("p, div, li, h1, h2, h3, h4, h5, h6, tr")) block.append("\n");
  return (doc.body?.textContent ?? "").replace(/[ \t]+\n/g, "\n").replace(/\n{3,}/g, "\n\n").trim();
}

async function listOrEmpty<T>(p: Promise<unknown>): Promise<T[]> {
  const v = await unlessUnbuilt(p);
  return Array.isArray(v) ? (v as T[]) : [];
}

/** The image side of the core as the Images page uses it. */
export const images = {
  /** Installed models; empty while this version lists none. */
  models: (): Promise<ImageModelInfo[]> => listOrEmpty(command("list_image_models", {})),
  fit: async (): Promise<FitReport | undefined> =>
    (await unlessUnbuilt(command("list_image_models_fit", {}))) as FitReport | undefined,
  loras: (): Promise<LoraInfo[]> => listOrEmpty(command("list_image_loras", {})),
  loraSidecar: async (loraId: string): Promise<LoraSidecar | null> =>
    (await command("get_lora_sidecar", { loraId })) as LoraSidecar | null,
  capabilities: async (): Promise<ImageCapabilities | undefined> =>
    (await unlessUnbuilt(command("image_backend_capabilities", {}))) as ImageCapabilities | undefined,
  runner: async (): Promise<ImageRunnerStatus | undefined> =>
    (await unlessUnbuilt(runnerStatus())) as ImageRunnerStatus | undefined,
  curated: (): Promise<CuratedImage[]> => listOrEmpty(command("list_curated_image_models", {})),
  /** null clears the active model. Warm-up follows as "image_model_warm:*". */
  setActive: (modelId: string | null): Promise<null> => command("set_active_image_model", { modelId }),
  /** Resolves with the list as the core stored it (unknown LoRAs dropped, weights held in range). */
  setActiveLoras: async (loras: LoraBinding[]): Promise<LoraBinding[]> =>
    (await command("set_active_loras", { loras })) as LoraBinding[],
  unload: (): Promise<null> => command("unload_active_model", { kind: "image" }),
  deleteModel: (modelId: string): Promise<null> => command("delete_image_model", { modelId }),
  deleteLora: (loraId: string): Promise<null> => command("delete_lora", { loraId }),
  overrides: async (modelId: string): Promise<ImageOverrides> =>
    ((await command("get_image_model_overrides", { modelId })) ?? {}) as ImageOverrides,
  setOverrides: (modelId: string, overrides: ImageOverrides): Promise<null> =>
    command("set_image_model_overrides", { modelId, overrides }),
  /** null removes the model's own defaults; resolves with what was stored. */
  setDefaults: async (modelId: string, defaults: ImageDefaults | null): Promise<ImageDefaults | null> =>
    (await command("set_image_model_defaults", { modelId, defaults })) as ImageDefaults | null,
  compatibleLoras: async (baseId: string): Promise<LoraInfo[]> =>
    (await command("list_compatible_loras", { baseId })) as LoraInfo[],
  compatibleVaes: async (baseId: string): Promise<CompatibleVae[]> =>
    (await command("list_compatible_vaes", { baseId })) as CompatibleVae[],
  /** Queues a hub file ("owner/repo:path"); the answer is the install id of its events. */
  installModel: (assetRef: string): Promise<string> => command("install_image_model", { assetRef }),
  installLora: (assetRef: string): Promise<string> => command("install_lora", { assetRef }),
  photoMaker: async (): Promise<PhotoMakerStatus | undefined> =>
    (await unlessUnbuilt(command("photomaker_status", {}))) as PhotoMakerStatus | undefined,
  /** Answers once the download has ended. */
  installPhotoMaker: async (): Promise<PhotoMakerStatus> =>
    (await command("install_photomaker_v1", {})) as PhotoMakerStatus,
  uninstallPhotoMaker: async (): Promise<PhotoMakerStatus> =>
    (await command("uninstall_photomaker_v1", {})) as PhotoMakerStatus,
  flux: async (): Promise<FluxStatus | undefined> =>
    (await unlessUnbuilt(command("get_flux_companion_status", {}))) as FluxStatus | undefined,
  installFlux: (): Promise<string> => command("install_flux_companions", {}),
  cancelFlux: (installId: string): Promise<null> => command("cancel_install_flux_companions", { installId }),
  /** Whether the settings allow the catalog and the model hub. */
  access: async (): Promise<{ catalog: boolean; hub: boolean }> => {
    const s = await command("get_settings", {});
    return { catalog: s.civitai_api_enabled !== false, hub: s.hf_api_enabled !== false };
  },
};

/** The Civitai catalog. */
export const catalog = {
  search: async (query: string, kind: CatalogKind, baseModels: string[], sort: CatalogSort): Promise<CivitaiSearchHit[]> =>
    (await command("civitai_search", { query, types: [kind], baseModels, sort })) as CivitaiSearchHit[],
  model: async (modelId: number): Promise<CivitaiModelDetails> =>
    (await command("civitai_model", { modelId })) as CivitaiModelDetails,
  /** null when the catalog knows no file with that digest. */
  byHash: async (sha256: string): Promise<CivitaiVersion | null> =>
    (await command("civitai_version_by_hash", { sha256 })) as CivitaiVersion | null,
  install: (kind: CatalogKind, versionId: number, fileId: number): Promise<string> =>
    kind === "lora"
      ? command("install_civitai_lora", { versionId, fileId })
      : command("install_civitai_model", { versionId, fileId }),
};
