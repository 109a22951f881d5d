import type { FieldName, LaunchForm, Problems, SamplingForm, Toggle } from "./fields";

/** One text field with its sentence under it when it is wrong. */
export function TextField({
  label,
  name,
  value,
  problems,
  onChange,
  placeholder,
  disabled,
}: {
  label: string;
  name: FieldName;
  value: string;
  problems: Problems;
  onChange: (v: string) => void;
  placeholder?: string;
  disabled?: boolean;
}) {
  const problem = problems[name];
  const id = `field-${name}`;
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="text"
        inputMode="decimal"
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        aria-invalid={problem ? true : undefined}
        aria-describedby={problem ? `${id}-problem` : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {problem && (
        <span id={`${id}-problem`} className="field__problem" role="alert">
          {problem}
        </span>
      )}
    </div>
  );
}

function ToggleField({
  label,
  value,
  onChange,
  disabled,
}: {
  label: string;
  value: Toggle;
  onChange: (v: Toggle) => void;
  disabled?: boolean;
}) {
  return (
    <label className="field">
      {label}
      <select value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as Toggle)}>
        <option value="">Engine default</option>
        <option value="on">On</option>
        <option value="off">Off</option>
      </select>
    </label>
  );
}

export function SamplingFields({
  form,
  problems,
  onChange,
  disabled,
}: {
  form: SamplingForm;
  problems: Problems;
  onChange: (f: SamplingForm) => void;
  disabled?: boolean;
}) {
  const set = (patch: Partial<SamplingForm>) => onChange({ ...form, ...patch });
  return (
    <div className="override-grid">
      <TextField label="Temperature" name="temperature" value={form.temperature} problems={problems} disabled={disabled} onChange={(v) => set({ temperature: v })} />
      <TextField label="Top P" name="top_p" value={form.top_p} problems={problems} disabled={disabled} onChange={(v) => set({ top_p: v })} />
      <TextField label="Top K" name="top_k" value={form.top_k} problems={problems} disabled={disabled} onChange={(v) => set({ top_k: v })} />
      <TextField label="Max tokens" name="max_tokens" value={form.max_tokens} problems={problems} disabled={disabled} onChange={(v) => set({ max_tokens: v })} />
    </div>
  );
}

export function LaunchFields({
  form,
  problems,
  onChange,
  disabled,
}: {
  form: LaunchForm;
  problems: Problems;
  onChange: (f: LaunchForm) => void;
  disabled?: boolean;
}) {
  const set = (patch: Partial<LaunchForm>) => onChange({ ...form, ...patch });
  return (
    <div className="override-grid">
      <TextField label="GPU layers" name="gpu_layers" value={form.gpu_layers} placeholder="Automatic" problems={problems} disabled={disabled} onChange={(v) => set({ gpu_layers: v })} />
      <label className="field field--check">
        <input
          type="checkbox"
          checked={form.gpu_offload_auto}
          disabled={disabled}
          onChange={(e) => set({ gpu_offload_auto: e.target.checked })}
        />
        Automatic offload
      </label>
      <TextField label="Threads" name="cpu_threads" value={form.cpu_threads} placeholder="Automatic" problems={problems} disabled={disabled} onChange={(v) => set({ cpu_threads: v })} />
      <TextField label="Batch size" name="eval_batch_size" value={form.eval_batch_size} placeholder="Engine default" problems={problems} disabled={disabled} onChange={(v) => set({ eval_batch_size: v })} />
      <ToggleField label="Flash attention" value={form.flash_attention} disabled={disabled} onChange={(v) => set({ flash_attention: v })} />
      <ToggleField label="Keep in memory" value={form.keep_in_memory} disabled={disabled} onChange={(v) => set({ keep_in_memory: v })} />
      <TextField label="Rope base" name="rope_freq_base" value={form.rope_freq_base} placeholder="From the model" problems={problems} disabled={disabled} onChange={(v) => set({ rope_freq_base: v })} />
      <TextField label="Rope scale" name="rope_freq_scale" value={form.rope_freq_scale} placeholder="From the model" problems={problems} disabled={disabled} onChange={(v) => set({ rope_freq_scale: v })} />
      <TextField label="Tensor split" name="tensor_split" value={form.tensor_split} placeholder="3,1" problems={problems} disabled={disabled} onChange={(v) => set({ tensor_split: v })} />
      <TextField label="GPU devices" name="gpu_devices" value={form.gpu_devices} placeholder="0,1" problems={problems} disabled={disabled} onChange={(v) => set({ gpu_devices: v })} />
    </div>
  );
}
