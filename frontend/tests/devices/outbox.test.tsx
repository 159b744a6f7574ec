// A send's first state reaches the screen even when it came before the screen was drawn.
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { resetDeviceStore, sendFilesToDevice } from '../../src/devices/remoteDevices';
import { SendState } from '../../src/export/DeviceMenu';

let fake: FakeBridge;
beforeEach(() => {
  resetDeviceStore();
  fake = installFakeBridge({ remote_devices_list: () => [], remote_send_files: () => null });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('outbox states', () => {
  it('keeps the "waiting" state emitted right after the send, before the state is shown', async () => {
    // The back end announces the batch while the send command answers.
    fake.handlers.remote_send_files = (a) => {
      fake.emit('remote:outbox', { batchId: a.batchId, deviceId: a.deviceId, deviceName: 'iPad', state: 'waiting', saved: 0, failed: 0, total: 3, reason: null });
      return null;
    };
    await sendFilesToDevice('dev-1', 'batch-1', ['/a.jpg', '/b.jpg', '/c.jpg']);
    render(<SendState batchId="batch-1" deviceName="iPad" rendered={3} renderFailed={0} firstError={null} />);
    expect(screen.getByTestId('export-send-state').dataset.state).toBe('waiting');
    expect(screen.getByText('En attente : ouvrez Ostrel sur iPad')).toBeTruthy();
    expect(screen.getByText("Annuler l'envoi")).toBeTruthy();
  });
});
