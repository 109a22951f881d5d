// The one place where page code reaches the native core. Pages and components
// import from here, never from ../ipc directly, so tests can replace it whole.
export { appVersion, confirmedQuit, getLocale, setGeneralSettings } from "./app";
export { command, COMMANDS } from "./commands";
export type {
  ArgsOf,
  BridgeState,
  BridgeStatus,
  PairedDevice,
  PairingBundle,
  PairingConfirmation,
  PairingReadiness,
  PeerDescriptor,
  CommandName,
  CommandResults,
  DesktopSettings,
  SettingsNotice,
  DownloadKind,
  DownloadPaths,
  VramSwapMode,
  SamplingConfig,
  RuntimeOverrides,
  ModelOverrides,
  CtxLength,
  VramEstimate,
  DirectorSettings,
  DirectorStatus,
  DirectorLoadReason,
} from "./commands";
export { settings, folders, generation, director } from "./settings";
export { phones } from "./phones";
export {
  models,
  checkModelLabel,
  engineFailureCause,
  failedModelId,
  loadFailureSentence,
  modelSettings,
  INCOMPLETE_REASON,
  rowLabel,
  unreadableReason,
} from "./models";
export type { ModelInfo, EngineStatus, EngineStage } from "./models";
export { EVENTS, lastEvent, latestOnly, onEvent, seedFrom, startEventStore, useEvent } from "./events";
export type { EventName, Last } from "./events";
export { generalFlags } from "./generalFlags";
export {
  windowControls,
  commandError,
  isIpcError,
  reasonSentence,
  causeSentence,
  refusedSentence,
  unreadableSentence,
  worthRetrying,
  waitWords,
  HUB_UNREACHABLE,
  HUB_NEEDS_APPROVAL,
  IPC_ERROR_CAUSES,
} from "../ipc";
export type { IpcError, IpcErrorCause, ErrorContext, BrowsedService, BrowseRequest } from "../ipc";
export { status, hardware, diagnostics, unlessUnbuilt, fitWords, formatBytes, copyText } from "./status";
export type {
  SystemMetrics,
  RuntimeMetrics,
  RuntimeCounters,
  SystemCaps,
  FitVerdict,
  ServerCheck,
  DiskSpace,
  PreflightFlags,
  RunnerStatus,
  ImageWarmState,
  HardwareChoice,
} from "./status";
export { hub, HUB_SORTS, MAX_QUERY_BYTES, utf8Bytes, installEventId, hubModelId, isInstalledRef } from "./discover";
export type { HfModelHit, HfFile, HubSort, CuratedSection, CuratedModel, CuratedTier } from "./discover";
export {
  images,
  catalog,
  parseAssetRef,
  catalogInstallId,
  admittedImageUrl,
  htmlToText,
  CATALOG_SORTS,
  CATALOG_BASE_MODELS,
} from "./images";
export type {
  ImageModelInfo,
  ImageModelKind,
  ImageDefaults,
  LoraInfo,
  LoraBinding,
  LoraSidecar,
  LoraStackEntry,
  FitTier,
  FitReport,
  ImageModelFit,
  ImageCapabilities,
  ImageLimits,
  ImageRunnerStatus,
  ImageOverrides,
  CompatibleVae,
  CuratedImage,
  PhotoMakerStatus,
  FluxStatus,
  CivitaiSearchHit,
  CivitaiModelDetails,
  CivitaiVersion,
  CivitaiFile,
  CivitaiImage,
  CatalogKind,
  CatalogSort,
} from "./images";
