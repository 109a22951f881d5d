import { Page } from "../components/Page";
import { About } from "./About";
import {
  GeneralSection,
  GpuMemorySection,
  OnlineSection,
  PhonesSection,
  StorageSection,
} from "./settings/sections";
import { DirectorSection, GenerationSection } from "./settings/generation";

export function SettingsPage() {
  return (
    <Page title="Settings" lead="Each section is saved on its own.">
      <div className="settings-grid">
        <GeneralSection />
        <PhonesSection />
        <OnlineSection />
        <GpuMemorySection />
        <StorageSection />
        <GenerationSection />
        <DirectorSection />
        <About />
      </div>
    </Page>
  );
}
